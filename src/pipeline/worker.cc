#include "pipeline/worker.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/cbcio/writer.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/url.h"
#include "net/byterange.h"
#include "net/location.h"
#include "net/status.h"

namespace hlsfetch {

const Error ErrSegmentFailed = Error::New("segment failed");

namespace {

// StreamCopy that also counts the bytes for the progress line when one is
// shown. Without one the sink is handed over as it is, so that a copy
// between files can stay in the kernel.
Error copyCounted(Source& src, Sink& sink) {
  if (!progress.active()) return StreamCopy(src, sink);
  CountingSink counted(sink);
  return StreamCopy(src, counted);
}

// Logs, the first time only, that a server answered a ranged request with
// the whole resource, from which the range is then cut.
void noteWholeResource(const job& j, const std::string& shown) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  logErr.Output("download " + j.label() + " from " + shown + ": the server sent the whole " +
                "resource for " + SpanText(*j.range) + "; the range is cut from it (and " +
                "from every whole answer after it)");
}

// A failed attempt: its whole line, its kind, its cause kept for what it
// tells (a write's error number and sizes).
Error failure(ErrorKind kind, const std::string& line, const Error& cause) {
  return Error::OfKind(kind, Error::WithCause(line, cause));
}

// One attempt at storing `j`: fetch or open the source, create the
// temporary file, stream the one into the other. What the attempt opened is
// closed on every path (source first, then the file). On success `stored`
// is the file's size. A failure is returned with its step's line, or as
// ErrCanceled when the run is stopping.
Error attempt(Client& client, std::span<uint8_t> run, const WorkerOptions& options, const job& j,
              const std::stop_token& stop, uint64_t& stored) {
  const std::string shown = RedactUrl(j.url);
  const std::string what = j.label();  // "seg <id>" or "map <id>"
  auto fail = [&](ErrorKind kind, const Error& err, const std::string& line) {
    if (stop.stop_requested()) return ErrCanceled;
    return failure(kind, line, err);
  };

  std::unique_ptr<Source> segIn;
  std::optional<FileId> source;  // a local source's file
  bool fromNetwork = false;
  if (j.range && j.range->length == 0) {
    // An empty sub-range: nothing to fetch, and no Range header can name it.
    segIn = std::make_unique<EmptySource>();
  } else {
    auto opened = OpenLocation(client, j.url, j.range);
    if (!opened) {
      const Error& err = opened.error();
      if (err.kind() == ErrorKind::kLocalFile) {
        return fail(ErrorKind::kLocalFile, err,
                    "open " + what + " (" + shown + ") error: " + err.message());
      }
      return fail(ErrorKind::kNetwork, err,
                  "download " + what + " from " + shown + " error: " + err.message());
    }
    if (opened->isUrl) {
      const Response& resp = opened->response;
      // A sub-range comes as 206, or as 200 from a server that ignores
      // Range: the whole resource, which holds the range when it is long
      // enough.
      bool good = resp.status == 200 || (j.range && resp.status == 206);
      if (!good) {
        // The unread body is closed on the way out. What the server said
        // goes with the failure: a 429 or 503 may say when to come back.
        if (stop.stop_requested()) return ErrCanceled;
        return Error::Http("download " + what + " from " + shown + " response not good (" +
                               StatusText(resp.status) + ")",
                           HttpAnswer{resp.status, resp.Header("Retry-After"),
                                      std::chrono::system_clock::now()});
      }
      if (j.range) {
        if (Error why = CheckRangeAnswer(resp, *j.range)) {
          return fail(ErrorKind::kHttpStatus, why,
                      "download " + what + " from " + shown +
                          " response not good: " + why.message());
        }
        if (MustCutRange(resp, *j.range)) {
          noteWholeResource(j, shown);
          opened->source = std::make_unique<SliceSource>(std::move(opened->source), *j.range);
        } else {
          // Exactly the range's bytes: a body that ends early or runs on
          // fails.
          opened->source =
              std::make_unique<ExactSource>(std::move(opened->source), j.range->length);
        }
      }
      fromNetwork = true;
    }
    if (opened->fileId && options.output && *opened->fileId == *options.output) {
      return fail(ErrorKind::kLocalFile, Error::New("is the output file"),
                  "open " + what + " (" + shown + ") error: is the output file, which the " +
                      "joined segments would replace");
    }
    source = opened->fileId;
    segIn = std::move(opened->source);
  }

  auto out = options.dir.Create(j.kind, j.id, source);
  if (!out) {
    return fail(ErrorKind::kStore, out.error(),
                what + " create temp file error: " + out.error().message());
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
  ErrorKind kind = ErrorKind::kStore;
  if (j.hasKey()) {
    auto w = cbcio::NewWriter(dest, *j.key, *j.iv);
    if ((err = copyCounted(*segIn, *w)) || (err = flush())) {
      step = "decrypt/write";
    } else if ((err = w->Final()) || (err = flush())) {
      step = "decrypt/final";
      kind = ErrorKind::kDecryption;
    }
  } else if ((err = copyCounted(*segIn, dest)) || (err = flush())) {
    step = "write";
  }
  segIn.reset();
  // A file is complete only once closed without error: what a later run
  // resumes from must not be a file the system failed to finish.
  bool closing = false;
  if (Error closed = out->CloseChecked(); closed && !err) {
    err = closed;
    step = "close";
    closing = true;
  }
  if (err) {
    // A copy fails on either side; the source's side is the network's or
    // the local file's. No space is always the file's.
    if (!closing && kind != ErrorKind::kDecryption && !err.NoSpace()) {
      kind = fromNetwork ? ErrorKind::kNetwork : ErrorKind::kStore;
    }
    return fail(kind, err, what + " " + step + " error: " + err.message());
  }
  stored = out->written();
  return Error();
}

}  // namespace

Error storeJob(int id, Client& client, std::span<uint8_t> run, const WorkerOptions& options,
               const job& j, std::stop_token stop) {
  if (stop.stop_requested()) return ErrCanceled;
  std::string logBuf = "worker [" + std::to_string(id) + "] downloading " + j.label();
  if (j.hasKey()) {
    logBuf += " (decrypting, iv ";
    logBuf += j.iv ? EncodeHex(*j.iv) : std::string();
    logBuf += ')';
  }
  if (!options.quiet) logger.Output(logBuf);

  auto failedAfterRetries = [&] {
    return Error::WithCause(
        j.label() + " failed after " + std::to_string(options.retry) + " retries",
        ErrSegmentFailed);
  };
  // A negative -retry leaves a job no attempt at all.
  if (options.retry < 0) return failedAfterRetries();

  uint64_t stored = 0;
  RetryOptions retry;
  retry.retry = options.retry;
  retry.what = j.label();
  retry.stop = stop;
  retry.wait = options.wait;
  Error err = WithRetries(retry, [&] { return attempt(client, run, options, j, stop, stored); });
  if (!err) {
    if (!j.isMap()) progress.SegmentDone();
    if (options.stored) options.stored(j, stored);
    return Error();
  }
  if (err.Is(ErrCanceled)) return ErrCanceled;
  if (err.kind() == ErrorKind::kStore && err.NoSpace()) {
    // Another attempt would only fail the same way: the line says which
    // file, why and how much did not fit.
    std::string line = err.message();
    if (err.writing() > 0) {
      line += " (writing " + std::to_string(err.writing()) + " bytes after " +
              std::to_string(err.writtenBefore()) + ")";
    }
    return Error::OfKind(ErrorKind::kStore, Error::WithCause(line, ErrSegmentFailed));
  }
  logErr.Output(err.message());
  return failedAfterRetries();
}

Error dlWorker(int id, Queue<job>& jobs, const WorkerOptions& options, std::stop_token stop) {
  std::unique_ptr<Client> client = newWorkerClient(options.client);
  // One gathering buffer for the worker's life: no segment allocates.
  auto run = std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk);
  const std::span<uint8_t> runSpan(run.get(), kCopyChunk);
  Error failed;
  while (std::optional<job> j = jobs.Pop()) {
    if (failed || stop.stop_requested()) continue;  // drained, not stored
    if (options.finish.stop_requested()) {
      if (options.dropped) options.dropped(*j);
      continue;
    }
    Error err = storeJob(id, *client, runSpan, options, *j, stop);
    if (!err || err.Is(ErrCanceled)) continue;
    if (!j->isMap() && options.lost && options.lost(*j, err)) continue;
    failed = err;
  }
  return failed;
}

}  // namespace hlsfetch
