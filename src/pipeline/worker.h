#pragma once

// A segment worker: takes jobs from the queue and stores each one in its
// temporary file, fetching it over HTTP or reading the local file and
// decrypting it on the way, with retries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/queue.h"
#include "hls/planner.h"
#include "net/client.h"
#include "net/retry.h"
#include "store/workdir.h"

namespace hlsfetch {

// The error of a job that failed every attempt: its text is the line the
// run ends with ("seg %d failed after %d retries"). err.Is(ErrSegmentFailed).
extern const Error ErrSegmentFailed;

// What a worker reads of the settings, and what the pool wants to hear of
// its jobs. The hooks are optional; they run on the worker's thread, so
// that several may run at once.
struct WorkerOptions {
  WorkDir& dir;            // where temporary files go
  int64_t retry = 3;       // -retry
  ClientOptions client;    // for the worker's own HTTP client
  // The output file when it exists already: a local source that is this
  // file fails, since the finished output would replace it.
  std::optional<FileId> output;
  // Once requested, jobs taken from the queue are dropped, not stored,
  // while the job in hand is finished (retries included): a recording that
  // is ending keeps what is in flight.
  std::stop_token finish{};
  // Called once a job's temporary file is complete and closed, with its
  // size in bytes.
  std::function<void(const job&, uint64_t size)> stored{};
  // Called when a segment (not a map) failed every attempt, with the error
  // storeJob returned: true when the run goes on without it (a gap in a
  // live recording), false (or no hook) makes it the worker's failure.
  std::function<bool(const job&, const Error&)> lost{};
  // Called for each job dropped because of `finish`.
  std::function<void(const job&)> dropped{};
  // The wait between attempts; null waits for real (SleepFor).
  WaitFunction wait{};
  // -q: no "downloading" line per job.
  bool quiet = false;
};

// Stores one job, trying as the retry policy says (WithRetries) and waiting
// between attempts as it says (a stop ends the wait). Logs "worker [%d]
// downloading seg %d" (with the IV of a decrypted job, never the key), each
// failed attempt's line on logErr and "retry seg %d: %d" before each further
// attempt. Returns none when the job is stored (after options.stored ran);
// ErrCanceled, silently, when `stop` was requested; else ErrSegmentFailed's
// error, without logging it: "seg %d failed after %d retries", or, when a
// write found no space on the disk or in the quota (not retried), "<seg or
// map> <step> error: <the write's error> (writing <n> bytes after <m>)",
// its kind kStore. `run` is the worker's buffer for gathering a network
// body into large writes.
[[nodiscard]] Error storeJob(int id, Client& client, std::span<uint8_t> run,
                            const WorkerOptions& options, const job& j,
                            std::stop_token stop);

// The body of worker number `id`: makes its own client from
// options.client, then stores jobs from `jobs` until it is closed and
// empty. Once a job fails for good (and options.lost does not take it) or
// `stop` is requested, it stops working but keeps taking and dropping jobs,
// so that whoever fills the queue never waits on it for ever; so it does
// once options.finish is requested, reporting each job to options.dropped.
// Returns the error of the job that failed for good, or none (also when
// stopped from outside).
[[nodiscard]] Error dlWorker(int id, Queue<job>& jobs, const WorkerOptions& options,
                            std::stop_token stop);

}  // namespace hlsfetch
