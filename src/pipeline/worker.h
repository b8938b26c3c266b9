#pragma once

// A segment worker: takes jobs from the queue and stores each one in its
// temporary file, fetching it over HTTP or reading the local file and
// decrypting it on the way, with retries.

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/cbcio/writer.h"
#include "base/queue.h"
#include "pipeline/event.h"
#include "pipeline/slot_ledger.h"
#include "store/stash.h"
#include "hls/planner.h"
#include "net/client.h"
#include "net/retry.h"
#include "store/workdir.h"

namespace hlsfetch {

// The error of a job that failed every attempt: its text is the line the
// run ends with ("seg %d failed after %d retries"). err.Is(ErrSegmentFailed).
extern const Error ErrSegmentFailed;

// The error of a job whose URL was refused as a signed URL that expired is
// (401, 403, 410) while WorkerOptions::renewUrls: its text is the
// attempt's line, and the coordinator gets it a fresh URL from a new load
// of the playlist. err.Is(ErrUrlExpired).
extern const Error ErrUrlExpired;

// Whether `err` is the answer a signed URL that expired gets: HTTP 401,
// 403 or 410.
bool UrlExpired(const Error& err);

// What differs between the tracks of a run (a video and its renditions,
// each with a directory and an output of its own).
struct TrackWork {
  WorkDir* dir = nullptr;  // where the track's temporary files go
  std::optional<FileId> output;  // as WorkerOptions::output
  const std::atomic<uint64_t>* listedFrom = nullptr;  // as WorkerOptions::listedFrom
};

// What a worker reads of the settings.
struct WorkerOptions {
  WorkDir& dir;            // where temporary files go
  int64_t retry = 3;       // -retry
  ClientOptions client;    // for the worker's own HTTP client
  // The output file when it exists already: a local source that is this
  // file fails, since the finished output would replace it.
  std::optional<FileId> output;
  // The memory that stored jobs may wait in; null, or `toFile`: every job
  // goes to its temporary file (-nomerge).
  StashBudget* budget = nullptr;
  bool toFile = false;
  // Once requested, jobs taken from the queue are dropped, not stored,
  // while the job in hand is finished (retries included): a recording that
  // is ending keeps what is in flight.
  std::stop_token finish{};
  // In a recording, the lowest media sequence number its latest load
  // lists: a segment below it that fails is not tried again, since the
  // server no longer has it. Null outside a recording.
  const std::atomic<uint64_t>* listedFrom = nullptr;
  // A recording goes on after a segment failed for good (a gap); any other
  // run is over, so the worker tries no further job.
  bool goOnAfterFailure = false;
  // The wait between attempts; null waits for real (SleepFor).
  WaitFunction wait{};
  // -q: no "downloading" line per job.
  bool quiet = false;
  // A job whose URL is refused with 401, 403 or 410 ends with
  // ErrUrlExpired at once, when -retry leaves it an attempt (job::
  // attemptsMade) and it is not job::settled: a fresh load of the playlist
  // may give it a URL that works. Such an end is no failure for good.
  bool renewUrls = false;
  // The pool's connections when a fetch loop shares them (see
  // SlotLedger): a worker counts in it the jobs it takes and the
  // connection it keeps, closes that once the ledger says closeIdle while
  // it waits for a job, and tells it of a failure for good. Null:
  // connections stay open.
  SlotLedger* slots = nullptr;
  // A run of several tracks: each job's directory, output and listedFrom
  // are its track's (job.track indexes it), not `dir`, `output` and
  // `listedFrom`. Null: those serve every job. Must outlive the workers.
  const std::vector<TrackWork>* tracks = nullptr;
};

// What serves job `j`: its track's entry in options.tracks, or the
// options' own dir, output and listedFrom.
TrackWork WorkFor(const WorkerOptions& options, const job& j);

// Stores one job, trying as the retry policy says (WithRetries) and waiting
// between attempts as it says (a stop ends the wait). Logs "worker [%d]
// downloading seg %d" (with the IV of a decrypted job, never the key), each
// failed attempt's line on logErr and "retry seg %d: %d" before each further
// attempt. Returns the stored bytes; ErrCanceled, silently, when `stop` was
// requested; else ErrSegmentFailed's error, without logging it: "seg %d
// failed after %d retries", or, when a write found no space on the disk or
// in the quota (not retried), "<seg or map> <step> error: <the write's
// error> (writing <n> bytes after <m>)", its kind kStore; for a map whose
// failure no retry cures (net/retry.h Incurable, not retried), that
// attempt's line. `run` is the
// worker's buffer for gathering a body into large writes.
// `tried`: the result of a first attempt made elsewhere (the fetch loop's),
// which counts as one. `announced`: its "downloading" line was said there.
[[nodiscard]] std::expected<Stash, Error> storeJob(int id, Client& client, std::span<uint8_t> run,
                                                   const WorkerOptions& options, const job& j,
                                                   std::stop_token stop,
                                                   std::optional<Error> tried = std::nullopt,
                                                   bool announced = false);

// A job for a worker, with what was already done of it elsewhere (see
// storeJob).
struct WorkerTask {
  WorkerTask(job j, std::optional<Error> tried = std::nullopt,  // NOLINT: a job is a task
             bool announced = false)
      : j(std::move(j)), tried(std::move(tried)), announced(announced) {}
  job j;
  std::optional<Error> tried;
  bool announced = false;
};

// The failure of an attempt whose request failed with `err` (a Get's
// error, its kind the network's): "download seg <n> from <url> error: ...".
Error RequestFailedError(const job& j, const Error& err);
// "worker [<id>] downloading seg <n>", with the IV of a decrypted job.
std::string DownloadingLine(int id, const job& j);
// The failure of an attempt whose answer was `status` (not a good one),
// with the server's Retry-After value: "download seg <n> from <url>
// response not good (<status text>)".
Error BadStatusError(const job& j, long status, const std::string& retryAfter);

// Where one attempt's body goes: the job's stash sink, through the
// decryption when the job has a key. Finish names a failure as the
// attempt's line ("seg 3 write error: ...").
class AttemptSink {
 public:
  AttemptSink(const WorkerOptions& options, const job& j, std::optional<FileId> source,
              std::span<uint8_t> gather);
  ~AttemptSink();
  AttemptSink(const AttemptSink&) = delete;
  AttemptSink& operator=(const AttemptSink&) = delete;

  Sink& sink();
  // The body has ended, with `err` from its copy into sink() (the source's
  // or the sink's, from the network when `fromNetwork`): the stored stash,
  // or the attempt's failure (ErrCanceled once `stop` is requested).
  [[nodiscard]] std::expected<Stash, Error> Finish(Error err, bool fromNetwork,
                                                   const std::stop_token& stop);

 private:
  const job& j_;
  StashSink out_;
  std::unique_ptr<cbcio::Writer> decrypt_;
};

// The body of worker number `id`: makes its own client from
// options.client, then stores jobs from `jobs` until it is closed and
// empty, and sends each job's result on `events`: stored, failed (for
// good, or ErrCanceled once `stop` is requested or, unless
// options.goOnAfterFailure, once one of its jobs failed for good) or
// dropped (once options.finish is requested). Every job taken gets exactly
// one result.
void dlWorker(int id, Queue<WorkerTask>& jobs, const WorkerOptions& options, Events& events,
              std::stop_token stop);

}  // namespace hlsfetch
