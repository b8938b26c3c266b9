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
                                      const std::stop_token& stop, Stash& stored) {
  const std::string what = j.label();
  auto fail = [&](FailureKind kind, Error err, const std::string& line) {
    return failed(stop, kind, std::move(err), line);
  };
  auto src = openSource(client, options, j, stop);
  if (!src) return std::move(src.error());
  std::unique_ptr<Source>& segIn = src->in;
  const bool fromNetwork = src->fromNetwork;

  // Where the bytes wait for their turn in the output: memory within the
  // run's budget, else the temporary file, whose writes are gathered into
  // large runs (curl hands a body over in pieces of 16 KiB; a write per
  // piece costs the kernel far more).
  StashSink out(options.budget, options.dir, j, src->file, run, options.toFile);

  Error err;
  const char* step = nullptr;
  FailureKind kind = FailureKind::kStore;
  if (j.hasKey()) {
    auto w = cbcio::NewWriter(out, *j.key, *j.iv);
    if ((err = copyCounted(*segIn, *w))) {
      step = "decrypt/write";
    } else if ((err = w->Final())) {
      step = "decrypt/final";
      kind = FailureKind::kDecryption;
    }
  } else if ((err = copyCounted(*segIn, out))) {
    step = "write";
  }
  segIn.reset();
  if (out.createFailed()) {
    return fail(FailureKind::kStore, out.createError(),
                what + " create temp file error: " + out.createError().message());
  }
  if (err) {
    // A copy fails on either side; the source's side is the network's or
    // the local file's.
    if (kind != FailureKind::kDecryption && !out.failedInFile()) {
      kind = fromNetwork ? FailureKind::kNetwork : FailureKind::kStore;
    }
    return fail(kind, err, what + " " + step + " error: " + err.message());
  }
  // A stash is complete only once its file, if any, is closed without
  // error: what a later run resumes from must not be a file the system
  // failed to finish.
  auto finished = out.Finish();
  if (!finished) {
    // The last gathered run is written as the file closes.
    const char* last = out.closeFailed() ? "close" : step != nullptr ? step
                       : j.hasKey()      ? "decrypt/write"
                                         : "write";
    return fail(FailureKind::kStore, finished.error(),
                what + " " + last + " error: " + finished.error().message());
  }
  stored = std::move(*finished);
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

std::expected<Stash, Error> storeJob(int id, Client& client, std::span<uint8_t> run,
                                     const WorkerOptions& options, const job& j,
                                     std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(ErrCanceled);
  std::string logBuf = "worker [" + std::to_string(id) + "] downloading " + j.label();
  if (j.hasKey()) {
    logBuf += " (decrypting, iv ";
    logBuf += j.iv ? EncodeHex(*j.iv) : std::string();
    logBuf += ')';
  }
  logger.Output(logBuf);

  for (int64_t retry = 0; retry <= options.retry; ++retry) {
    if (stop.stop_requested()) return std::unexpected(ErrCanceled);
    if (retry > 0) logger.Printf("retry %s: %" PRId64, j.label().c_str(), retry);
    Stash stored;
    auto failure = attempt(client, run, options, j, stop, stored);
    if (!failure) return stored;
    if (failure->kind == FailureKind::kCanceled) return std::unexpected(ErrCanceled);
    const RetryDecision next = RetryPolicy(*failure, retry, options.retry);
    if (!next.again) break;
    // A recording's segment that has left the playlist is gone for good.
    if (options.listedFrom != nullptr && !j.isMap() && j.id < options.listedFrom->load()) break;
    const bool waited =
        options.wait ? options.wait(next.wait, stop) : SleepFor(next.wait, stop);
    if (!waited) return std::unexpected(ErrCanceled);
  }
  if (stop.stop_requested()) return std::unexpected(ErrCanceled);
  return std::unexpected(Error::WithCause(
      j.label() + " failed after " + std::to_string(options.retry) + " retries",
      ErrSegmentFailed));
}

void dlWorker(int id, Queue<job>& jobs, const WorkerOptions& options, Events& events,
              std::stop_token stop) {
  std::unique_ptr<Client> client = newWorkerClient(options.client);
  // One gathering buffer for the worker's life: no segment allocates one.
  auto run = std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk);
  const std::span<uint8_t> runSpan(run.get(), kCopyChunk);
  bool failed = false;
  while (std::optional<job> j = jobs.Pop()) {
    Event ev;
    if (stop.stop_requested() || failed) {
      ev.kind = Event::Kind::kFailed;
      ev.err = ErrCanceled;
    } else if (options.finish.stop_requested()) {
      ev.kind = Event::Kind::kDropped;
    } else if (auto stored = storeJob(id, *client, runSpan, options, *j, stop)) {
      ev.kind = Event::Kind::kStored;
      ev.stash = std::move(*stored);
    } else {
      ev.kind = Event::Kind::kFailed;
      ev.err = stored.error();
      failed = !options.goOnAfterFailure && !stored.error().Is(ErrCanceled);
    }
    ev.j = std::move(*j);
    events.Send(std::move(ev));
  }
}

}  // namespace hlsfetch
