#include <cinttypes>
#include <memory>
#include <optional>
#include <utility>

#include "byterange.h"
#include "cbcio/writer.h"
#include "download.h"
#include "file.h"
#include "hex.h"
#include "http.h"
#include "options.h"
#include "progress.h"
#include "url.h"
#include "utils/utils.h"

namespace hlsfetch {

std::string tempFilePath(uint64_t id) {
  return JoinPath(flagTmpDir, std::to_string(static_cast<int64_t>(id)) + ".tmp");
}

namespace {

// Stands in for a response that came without a body.
class EmptySource : public Source {
 public:
  ReadResult Read(std::span<uint8_t>) override { return {0, true, Error()}; }
};

// StreamCopy that also counts the bytes for the progress line when one is
// shown. Without one the sink is handed over as it is, so that a copy
// between files can stay in the kernel.
Error copyCounted(Source& src, Sink& sink) {
  if (!progress.active()) return StreamCopy(src, sink);
  CountingSink counted(sink);
  return StreamCopy(src, counted);
}

// One attempt at storing `j`: fetch or open the source, create the
// temporary file, stream the one into the other. A failure is logged, what
// the attempt opened is closed (source first, then the file), and the
// result is false. `run` is the worker's buffer for gathering a network
// body into large writes.
bool attempt(Client& dlClient, std::span<uint8_t> run, const job& j) {
  const std::string shown = RedactUrl(j.url);
  const std::string what = j.label();  // "seg <id>" or "map <id>"
  std::unique_ptr<Source> segIn;
  bool fromNetwork = false;
  if (j.range && j.range->length == 0) {
    // An empty sub-range: nothing to fetch, and no Range header can name it.
    segIn = std::make_unique<EmptySource>();
  } else if (utils::IsValidUrl(j.url)) {
    auto resp = dlClient.Get(j.url, j.range);
    if (!resp) {
      logErr.Printf("download %s from %s error: %s", what.c_str(),
                    shown.c_str(), resp.error().message().c_str());
      return false;
    }
    // A sub-range comes as 206, or as 200 from a server that ignores
    // Range, which is good only when the whole resource is the range.
    bool good = resp->status == 200 || (j.range && resp->status == 206);
    if (!good) {
      logErr.Printf("download %s from %s response not good", what.c_str(),
                    shown.c_str());
      return false;  // the unread body is closed with the response
    }
    if (j.range) {
      if (Error why = CheckRangeAnswer(*resp, *j.range)) {
        logErr.Printf("download %s from %s response not good: %s", what.c_str(),
                      shown.c_str(), why.message().c_str());
        return false;
      }
    }
    if (resp->body) {
      segIn = std::move(resp->body);
      fromNetwork = true;
    } else {
      segIn = std::make_unique<EmptySource>();
    }
    // Exactly the range's bytes: a body that ends early or runs on fails.
    if (j.range) segIn = std::make_unique<ExactSource>(std::move(segIn), j.range->length);
  } else {
    auto file = File::OpenRead(j.url);
    if (!file) {
      logErr.Printf("open %s (%s) error: %s", what.c_str(), shown.c_str(),
                    file.error().message().c_str());
      return false;
    }
    if (j.range) {
      segIn = std::make_unique<FileSpanSource>(std::move(*file), *j.range);
    } else {
      segIn = std::make_unique<File>(std::move(*file));
    }
  }

  auto out = File::Create(j.tempPath());
  if (!out) {
    logErr.Printf("%s create temp file error: %s", what.c_str(),
                  out.error().message().c_str());
    return false;  // segIn is closed on the way out
  }

  // curl hands a body over in pieces of 16 KiB. Gathered into runs (after
  // the decryption, which keeps the runs aligned with the file's pages),
  // they reach the file in a few large writes, which costs the kernel far
  // less than a write per piece. A local file goes to the file as it is,
  // so that the copy can stay in the kernel. What is still gathered after
  // the copy, or after Final, is written then, and its failure is reported
  // as that step's.
  std::optional<BufferedSink> gathered;
  if (fromNetwork) gathered.emplace(*out, run);
  Sink& dest = gathered ? static_cast<Sink&>(*gathered) : *out;
  auto flush = [&gathered] { return gathered ? gathered->Flush() : Error(); };

  Error err;
  const char* step = nullptr;
  if (j.hasKey()) {
    auto w = cbcio::NewWriter(dest, *j.key, *j.iv);
    if ((err = copyCounted(*segIn, *w)) || (err = flush())) {
      step = "decrypt/write";
    } else if ((err = w->Final()) || (err = flush())) {
      step = "decrypt/final";
    }
  } else if ((err = copyCounted(*segIn, dest)) || (err = flush())) {
    step = "write";
  }
  segIn.reset();
  out->Close();
  if (err) {
    logErr.Printf("%s %s error: %s", what.c_str(), step, err.message().c_str());
    return false;
  }
  return true;
}

void handleJob(int id, Client& dlClient, std::span<uint8_t> run, const job& j) {
  std::string logBuf = "worker [" + std::to_string(id) + "] downloading " + j.label();
  if (j.hasKey()) {
    logBuf += " (decrypting, iv ";
    logBuf += j.iv ? EncodeHex(*j.iv) : std::string();
    logBuf += ')';
  }
  logger.Output(logBuf);

  for (int64_t retry = 0; retry <= flagRetry; ++retry) {
    if (retry > 0) logger.Printf("retry %s: %" PRId64, j.label().c_str(), retry);
    if (attempt(dlClient, run, j)) {
      if (!j.isMap) progress.SegmentDone();
      return;
    }
  }
  logErr.Fatalf("%s failed after %" PRId64 " retries", j.label().c_str(),
                flagRetry);
}

}  // namespace

void dlWorker(int id, Queue<job>& jobs, std::latch& wg) {
  ClientOptions options;
  options.userAgent = flagUA;
  std::unique_ptr<Client> dlClient = newWorkerClient(options);
  // One gathering buffer for the worker's life: no segment allocates.
  auto run = std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk);
  const std::span<uint8_t> runSpan(run.get(), kCopyChunk);
  while (std::optional<job> j = jobs.Pop()) handleJob(id, *dlClient, runSpan, *j);
  wg.count_down();
}

}  // namespace hlsfetch
