#include "pipeline/worker.h"

#include <algorithm>
#include <cinttypes>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "base/cbcio/writer.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/sleep.h"
#include "base/url.h"
#include "net/byterange.h"
#include "net/location.h"
#include "net/retry_after.h"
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

// The failure of an attempt's step, logged with `line`; only a
// cancellation, silently, when the run is stopping.
AttemptFailure failed(const std::stop_token& stop, FailureKind kind, Error err,
                      const std::string& line) {
  if (stop.stop_requested()) {
    return AttemptFailure{.kind = FailureKind::kCanceled, .error = ErrCanceled};
  }
  logErr.Output(line);
  return AttemptFailure{.kind = kind, .error = std::move(err)};
}

// Where an attempt reads the segment from.
struct AttemptSource {
  std::unique_ptr<Source> in;
  std::optional<FileId> file;  // a local source's file
  bool fromNetwork = false;
};

// Fetches or opens `j`'s source and judges the server's answer; a failure
// closes what it opened.
std::expected<AttemptSource, AttemptFailure> openSource(Client& client,
                                                        const WorkerOptions& options,
                                                        const job& j,
                                                        const std::stop_token& stop) {
  const std::string shown = RedactUrl(j.url);
  const std::string what = j.label();  // "seg <id>" or "map <id>"
  auto fail = [&](FailureKind kind, Error err, const std::string& line) {
    return std::unexpected(failed(stop, kind, std::move(err), line));
  };
  AttemptSource src;
  if (j.range && j.range->length == 0) {
    // An empty sub-range: nothing to fetch, and no Range header can name it.
    src.in = std::make_unique<EmptySource>();
    return src;
  }
  auto opened = OpenLocation(client, j.url, j.range);
  if (!opened) {
    const Error& err = opened.error().error;
    if (opened.error().isUrl) {
      return fail(FailureKind::kNetwork, err,
                  "download " + what + " from " + shown + " error: " + err.message());
    }
    return fail(FailureKind::kLocalFile, err,
                "open " + what + " (" + shown + ") error: " + err.message());
  }
  if (opened->isUrl) {
    const Response& resp = opened->response;
    // A sub-range comes as 206, or as 200 from a server that ignores
    // Range, which is good only when the whole resource is the range.
    bool good = resp.status == 200 || (j.range && resp.status == 206);
    if (!good) {
      // The unread body is closed on the way out. What the server said
      // goes with the failure: a 429 or 503 may say when to come back.
      AttemptFailure failure =
          failed(stop, FailureKind::kHttpStatus, Error::New("response not good"),
                 "download " + what + " from " + shown + " response not good (" +
                     StatusText(resp.status) + ")");
      failure.status = resp.status;
      failure.retryAfter = resp.Header("Retry-After");
      failure.answeredAt = std::chrono::system_clock::now();
      return std::unexpected(std::move(failure));
    }
    if (j.range) {
      if (Error why = CheckRangeAnswer(resp, *j.range)) {
        return fail(FailureKind::kHttpStatus, why,
                    "download " + what + " from " + shown +
                        " response not good: " + why.message());
      }
      // Exactly the range's bytes: a body that ends early or runs on fails.
      opened->source =
          std::make_unique<ExactSource>(std::move(opened->source), j.range->length);
    }
    src.fromNetwork = true;
  }
  if (opened->fileId && options.output && *opened->fileId == *options.output) {
    return fail(FailureKind::kLocalFile, Error::New("is the output file"),
                "open " + what + " (" + shown + ") error: is the output file, which the " +
                    "joined segments would replace");
  }
  src.file = opened->fileId;
  src.in = std::move(opened->source);
  return src;
}

// One attempt at storing `j`: fetch or open the source, create the
// temporary file, stream the one into the other. What the attempt opened is
// closed on every path (source first, then the file). On success `stored`
// is the file's size. A failure is logged with its step's message, unless
// the run is stopping: then it is only reported as canceled.
std::optional<AttemptFailure> attempt(Client& client, std::span<uint8_t> run,
                                      const WorkerOptions& options, const job& j,
                                      const std::stop_token& stop, uint64_t& stored) {
  const std::string what = j.label();
  auto fail = [&](FailureKind kind, Error err, const std::string& line) {
    return failed(stop, kind, std::move(err), line);
  };
  auto src = openSource(client, options, j, stop);
  if (!src) return std::move(src.error());
  std::unique_ptr<Source>& segIn = src->in;
  const bool fromNetwork = src->fromNetwork;

  auto out = options.dir.Create(j.kind, j.id, src->file);
  if (!out) {
    return fail(FailureKind::kStore, out.error(),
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
  FailureKind kind = FailureKind::kStore;
  if (j.hasKey()) {
    auto w = cbcio::NewWriter(dest, *j.key, *j.iv);
    if ((err = copyCounted(*segIn, *w)) || (err = flush())) {
      step = "decrypt/write";
    } else if ((err = w->Final()) || (err = flush())) {
      step = "decrypt/final";
      kind = FailureKind::kDecryption;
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
    // the local file's.
    if (!closing && kind != FailureKind::kDecryption) {
      kind = fromNetwork ? FailureKind::kNetwork : FailureKind::kStore;
    }
    return fail(kind, err, what + " " + step + " error: " + err.message());
  }
  stored = out->written();
  return std::nullopt;
}

}  // namespace

RetryDecision RetryPolicy(const AttemptFailure& failure, int64_t retry, int64_t maxRetry) {
  using std::chrono::milliseconds;
  if (failure.kind == FailureKind::kCanceled) return {};
  if (retry + 1 > maxRetry) return {};
  if (failure.kind == FailureKind::kHttpStatus &&
      (failure.status == 429 || failure.status == 503)) {
    if (auto asked = ParseRetryAfter(failure.retryAfter, failure.answeredAt)) {
      return RetryDecision{true, std::min<milliseconds>(*asked, kMaxRetryAfter)};
    }
  }
  const int64_t doublings = std::clamp<int64_t>(retry, 0, 4);
  const int64_t full = int64_t{500} << doublings;
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int64_t> cut(0, full / 4);
  return RetryDecision{true, milliseconds(full - cut(random))};
}

Error storeJob(int id, Client& client, std::span<uint8_t> run, const WorkerOptions& options,
               const job& j, std::stop_token stop) {
  if (stop.stop_requested()) return ErrCanceled;
  std::string logBuf = "worker [" + std::to_string(id) + "] downloading " + j.label();
  if (j.hasKey()) {
    logBuf += " (decrypting, iv ";
    logBuf += j.iv ? EncodeHex(*j.iv) : std::string();
    logBuf += ')';
  }
  logger.Output(logBuf);

  for (int64_t retry = 0; retry <= options.retry; ++retry) {
    if (stop.stop_requested()) return ErrCanceled;
    if (retry > 0) logger.Printf("retry %s: %" PRId64, j.label().c_str(), retry);
    uint64_t stored = 0;
    auto failure = attempt(client, run, options, j, stop, stored);
    if (!failure) {
      if (!j.isMap()) progress.SegmentDone();
      if (options.stored) options.stored(j, stored);
      return Error();
    }
    if (failure->kind == FailureKind::kCanceled) return ErrCanceled;
    const RetryDecision next = RetryPolicy(*failure, retry, options.retry);
    if (!next.again) break;
    const bool waited =
        options.wait ? options.wait(next.wait, stop) : SleepFor(next.wait, stop);
    if (!waited) return ErrCanceled;
  }
  if (stop.stop_requested()) return ErrCanceled;
  return Error::WithCause(
      j.label() + " failed after " + std::to_string(options.retry) + " retries",
      ErrSegmentFailed);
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
