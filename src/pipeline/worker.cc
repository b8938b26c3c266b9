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
#include "base/utils.h"
#include "net/byterange.h"
#include "net/location.h"
#include "net/status.h"

namespace hlsfetch {

const Error ErrUrlExpired = Error::New("the URL expired");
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

// Where an attempt reads the segment from.
struct AttemptSource {
  std::unique_ptr<Source> in;
  std::optional<FileId> file;  // a local source's file
  bool fromNetwork = false;
};

// Fetches or opens `j`'s source and judges the server's answer; a failure
// closes what it opened and comes back with its line, or as ErrCanceled
// when the run is stopping.
std::expected<AttemptSource, Error> openSource(Client& client, const WorkerOptions& options,
                                               const job& j, const std::stop_token& stop) {
  const std::string shown = RedactUrl(j.url);
  const std::string what = j.label();  // "seg <id>" or "map <id>"
  auto fail = [&](ErrorKind kind, const Error& err, const std::string& line) {
    if (stop.stop_requested()) return std::unexpected(ErrCanceled);
    return std::unexpected(failure(kind, line, err));
  };
  AttemptSource src;
  if (j.range && j.range->length == 0) {
    // An empty sub-range: nothing to fetch, and no Range header can name it.
    src.in = std::make_unique<EmptySource>();
    return src;
  }
  auto opened = OpenLocation(client, j.url, j.range);
  if (!opened) {
    const Error& err = opened.error();
    if (err.kind() == ErrorKind::kLocalFile) {
      return fail(ErrorKind::kLocalFile, err,
                  "open " + what + " (" + shown + ") error: " + err.message());
    }
    if (stop.stop_requested()) return std::unexpected(ErrCanceled);
    return std::unexpected(RequestFailedError(j, err));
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
      if (stop.stop_requested()) return std::unexpected(ErrCanceled);
      return std::unexpected(BadStatusError(j, resp.status, resp.Header("Retry-After")));
    }
    if (j.range) {
      if (Error why = CheckRangeAnswer(resp, *j.range)) {
        return fail(ErrorKind::kHttpStatus, why,
                    "download " + what + " from " + shown + " response not good: " +
                        why.message());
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
    src.fromNetwork = true;
  }
  const std::optional<FileId> output = WorkFor(options, j).output;
  if (opened->fileId && output && *opened->fileId == *output) {
    return fail(ErrorKind::kLocalFile, Error::New("is the output file"),
                "open " + what + " (" + shown + ") error: is the output file, which the " +
                    "joined segments would replace");
  }
  src.file = opened->fileId;
  src.in = std::move(opened->source);
  return src;
}

// One attempt at storing `j`: fetch or open the source, stream it into its
// stash (memory within the run's budget, else the temporary file). What
// the attempt opened is closed on every path (source first, then the
// file). A failure is returned with its step's line, or as ErrCanceled
// when the run is stopping.
Error attempt(Client& client, std::span<uint8_t> run, const WorkerOptions& options, const job& j,
              const std::stop_token& stop, Stash& stored) {
  auto src = openSource(client, options, j, stop);
  if (!src) return src.error();
  std::unique_ptr<Source>& segIn = src->in;

  // The file's writes, if it comes to one, are gathered into large runs
  // (curl hands a body over in pieces of 16 KiB; a write per piece costs
  // the kernel far more).
  AttemptSink out(options, j, src->file, run);
  Error err = copyCounted(*segIn, out.sink());
  segIn.reset();
  auto finished = out.Finish(err, src->fromNetwork, stop);
  if (!finished) return finished.error();
  stored = std::move(*finished);
  return Error();
}

}  // namespace

TrackWork WorkFor(const WorkerOptions& options, const job& j) {
  if (options.tracks != nullptr) return options.tracks->at(j.track);
  return TrackWork{&options.dir, options.output, options.listedFrom};
}

bool UrlExpired(const Error& err) {
  if (err.kind() != ErrorKind::kHttpStatus) return false;
  const long status = err.answer().status;
  return status == 401 || status == 403 || status == 410;
}

Error BadStatusError(const job& j, long status, const std::string& retryAfter) {
  return Error::Http("download " + j.label() + " from " + RedactUrl(j.url) +
                         " response not good (" + StatusText(status) + ")",
                     HttpAnswer{status, retryAfter, std::chrono::system_clock::now()});
}

Error RequestFailedError(const job& j, const Error& err) {
  return failure(ErrorKind::kNetwork,
                 "download " + j.label() + " from " + RedactUrl(j.url) + " error: " + err.message(),
                 err);
}

std::string DownloadingLine(int id, const job& j) {
  std::string line = "worker [" + std::to_string(id) + "] downloading " + j.label();
  if (j.hasKey()) {
    line += " (decrypting, iv ";
    line += j.iv ? EncodeHex(*j.iv) : std::string();
    line += ')';
  }
  return line;
}

AttemptSink::AttemptSink(const WorkerOptions& options, const job& j,
                         std::optional<FileId> source, std::span<uint8_t> gather)
    : j_(j), out_(options.budget, *WorkFor(options, j).dir, j, source, gather, options.toFile) {
  if (j.hasKey()) decrypt_ = cbcio::NewWriter(out_, *j.key, *j.iv);
}

AttemptSink::~AttemptSink() = default;

Sink& AttemptSink::sink() {
  if (decrypt_) return *decrypt_;
  return out_;
}

std::expected<Stash, Error> AttemptSink::Finish(Error err, bool fromNetwork,
                                                const std::stop_token& stop) {
  const std::string what = j_.label();
  // The attempt's failure, its line before the cause's text: of `kind`,
  // or, without one, of the cause's own (the stash sink's are kStore).
  auto fail = [&](std::optional<ErrorKind> kind, const Error& cause, const std::string& line) {
    if (stop.stop_requested()) return std::unexpected(ErrCanceled);
    if (!kind) return std::unexpected(Error::WithCause(line, cause));
    return std::unexpected(failure(*kind, line, cause));
  };
  const char* step = nullptr;
  std::optional<ErrorKind> kind;
  if (err) {
    step = decrypt_ ? "decrypt/write" : "write";
  } else if (decrypt_ && (err = decrypt_->Final())) {
    step = "decrypt/final";
    kind = ErrorKind::kDecryption;
  }
  if (out_.createFailed()) {
    return fail(std::nullopt, out_.createError(),
                what + " create temp file error: " + out_.createError().message());
  }
  if (err) {
    // A copy fails on either side: the sink's errors tell their kind, the
    // source's side is the network's or the local file's (kStore, as a
    // write). No space is always the file's.
    if (!kind && err.kind() != ErrorKind::kStore) {
      kind = fromNetwork && !err.NoSpace() ? ErrorKind::kNetwork : ErrorKind::kStore;
    }
    return fail(kind, err, what + " " + step + " error: " + err.message());
  }
  // A stash is complete only once its file, if any, is closed without
  // error: what a later run resumes from must not be a file the system
  // failed to finish. The last gathered run is written as it closes.
  auto finished = out_.Finish();
  if (!finished) {
    const char* last = out_.closeFailed() ? "close" : decrypt_ ? "decrypt/write" : "write";
    return fail(std::nullopt, finished.error(),
                what + " " + last + " error: " + finished.error().message());
  }
  return finished;
}

std::expected<Stash, Error> storeJob(int id, Client& client, std::span<uint8_t> run,
                                     const WorkerOptions& options, const job& j,
                                     std::stop_token stop, std::optional<Error> tried,
                                     bool announced) {
  if (stop.stop_requested()) return std::unexpected(ErrCanceled);
  if (!options.quiet && !announced) logger.Output(DownloadingLine(id, j));

  auto failedAfterRetries = [&] {
    return std::unexpected(Error::WithCause(
        j.label() + " failed after " + std::to_string(options.retry) + " retries",
        ErrSegmentFailed));
  };
  // A negative -retry leaves a job no attempt at all; attempts made in
  // earlier hands count.
  const int64_t left = options.retry - j.attemptsMade;
  if (left < 0) return failedAfterRetries();

  Stash stored;
  RetryOptions retry;
  retry.retry = options.retry;
  retry.attemptsBefore = j.attemptsMade;
  retry.what = j.label();
  retry.stop = stop;
  retry.wait = options.wait;
  // A map is the run's own request, of which every segment after it
  // depends: a failure no retry cures ends it at once.
  retry.stopWhenIncurable = j.isMap();
  const std::atomic<uint64_t>* listedFrom = WorkFor(options, j).listedFrom;
  if (listedFrom != nullptr && !j.isMap()) {
    // A recording's segment that has left the playlist is gone for good.
    retry.gone = [&j, listedFrom] { return j.id < listedFrom->load(); };
  }
  // A URL that expired ends the attempts here: a fresh one is tried next,
  // which counts as an attempt.
  const bool mayRenew = options.renewUrls && !j.settled && left > 0;
  bool expired = false;
  std::function<bool()> gone = std::move(retry.gone);
  retry.gone = [&] { return expired || (gone && gone()); };
  Error err = WithRetries(retry, [&] {
    // The attempt made elsewhere counts as the first.
    Error failure = tried ? *std::exchange(tried, std::nullopt)
                          : attempt(client, run, options, j, stop, stored);
    if (mayRenew && UrlExpired(failure)) expired = true;
    return failure;
  });
  if (!err) return stored;
  if (err.Is(ErrCanceled)) return std::unexpected(ErrCanceled);
  if (expired) return std::unexpected(Error::WithCause(err.message(), ErrUrlExpired));
  if (err.kind() == ErrorKind::kStore && err.NoSpace()) {
    // Another attempt would only fail the same way: the line says which
    // file, why and how much did not fit.
    std::string line = err.message();
    if (err.writing() > 0) {
      line += " (writing " + std::to_string(err.writing()) + " bytes after " +
              std::to_string(err.writtenBefore()) + ")";
    }
    return std::unexpected(Error::OfKind(ErrorKind::kStore, Error::WithCause(line, ErrSegmentFailed)));
  }
  if (retry.stopWhenIncurable && Incurable(err)) {
    return std::unexpected(Error::WithCause(err.message(), ErrSegmentFailed));
  }
  logErr.Output(err.message());
  return failedAfterRetries();
}

void dlWorker(int id, Queue<WorkerTask>& jobs, const WorkerOptions& options, Events& events,
              std::stop_token stop) {
  std::unique_ptr<Client> client = newWorkerClient(options.client);
  // One gathering buffer for the worker's life: no segment allocates one.
  // It serves only segments that go to their files; four TLS records a
  // write is most of what larger runs would save, and with many workers
  // each of them holds one.
  constexpr size_t kGather = size_t{64} << 10;
  auto run = std::make_unique_for_overwrite<uint8_t[]>(kGather);
  const std::span<uint8_t> runSpan(run.get(), kGather);
  bool failed = false;
  // Whether the client may hold a connection open.
  bool holds = false;
  auto dropConnections = [&] {
    if (!holds) return;
    client = newWorkerClient(options.client);
    holds = false;
    options.slots->WorkerIdle();
  };
  const bool mayClose = options.slots != nullptr;
  for (;;) {
    std::optional<WorkerTask> task;
    if (holds && mayClose) {
      // Wakes now and then, and when nudged, to let its connections go
      // once the run's requests have gone elsewhere.
      bool closed = false;
      task = jobs.PopFor(std::chrono::seconds(1), closed);
      if (!task && !closed) {
        if (options.slots->closeIdle()) dropConnections();
        continue;
      }
    } else {
      task = jobs.Pop();
    }
    if (!task) break;
    std::optional<job> j = std::move(task->j);
    if (mayClose) {
      // A job from the loop comes announced; its slot is this worker's now.
      const bool connects = !holds && utils::IsValidUrl(j->url);
      holds = holds || connects;
      options.slots->WorkerTook(task->announced, connects);
    }
    Event ev;
    if (stop.stop_requested() || failed) {
      ev.kind = Event::Kind::kFailed;
      ev.err = ErrCanceled;
    } else if (options.finish.stop_requested()) {
      ev.kind = Event::Kind::kDropped;
    } else if (auto stored =
                   storeJob(id, *client, runSpan, options, *j, stop, std::move(task->tried),
                            task->announced)) {
      ev.kind = Event::Kind::kStored;
      ev.stash = std::move(*stored);
    } else {
      ev.kind = Event::Kind::kFailed;
      ev.err = stored.error();
      failed = !options.goOnAfterFailure && !stored.error().Is(ErrCanceled) &&
               !stored.error().Is(ErrUrlExpired);
      if (failed && options.slots != nullptr) options.slots->FailedForGood();
    }
    ev.j = std::move(*j);
    events.Send(std::move(ev));
    if (mayClose && options.slots->closeIdle()) dropConnections();
  }
  dropConnections();
}

}  // namespace hlsfetch
