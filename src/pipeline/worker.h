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

#include "base/error.h"
#include "base/queue.h"
#include "pipeline/event.h"
#include "store/stash.h"
#include "hls/planner.h"
#include "net/client.h"
#include "store/workdir.h"

namespace hlsfetch {

// The error of a job that failed every attempt: its text is the line the
// run ends with ("seg %d failed after %d retries"). err.Is(ErrSegmentFailed).
extern const Error ErrSegmentFailed;

// Why one attempt failed.
enum class FailureKind {
  kNetwork,     // the request could not be sent or its answer not read
  kHttpStatus,  // the server answered, but not with the bytes asked for
  kLocalFile,   // the local source could not be opened or read
  kStore,       // the temporary file could not be created or written
  kDecryption,  // the bytes did not decrypt (whole blocks, padding)
  kCanceled,    // the run is stopping
};

struct AttemptFailure {
  FailureKind kind = FailureKind::kNetwork;
  Error error;
  // For kHttpStatus: what the server answered, its Retry-After header as
  // sent ("" when none) and when the answer came (an HTTP-date in the
  // header counts from then).
  long status = 0;
  std::string retryAfter{};
  std::chrono::system_clock::time_point answeredAt{};
};

// What to do after a failed attempt.
struct RetryDecision {
  bool again = false;
  std::chrono::milliseconds wait{0};  // before the next attempt
};

// The longest a Retry-After header makes a worker wait.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// The retry policy. `retry` is the number of the attempt that just failed
// (0 for the first), `maxRetry` the -retry value: a job gets at most
// maxRetry + 1 attempts (none when it is negative). A canceled attempt is
// never retried.
//
// The wait before the next attempt doubles from 0.5 s up to 8 s (0.5, 1,
// 2, 4, 8, 8, ... s), each shortened by a random amount of up to a quarter,
// so that workers that failed together do not come back together. A 429
// or 503 answer whose Retry-After header reads (seconds or an HTTP-date)
// waits what it says instead, at most kMaxRetryAfter. Any thread.
RetryDecision RetryPolicy(const AttemptFailure& failure, int64_t retry, int64_t maxRetry);

// How a worker waits between attempts: true when the whole wait passed,
// false when `stop` ended it.
using WaitFunction = std::function<bool(std::chrono::milliseconds, const std::stop_token&)>;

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
};

// Stores one job, trying as the retry policy says and waiting between
// attempts as it says (a stop ends the wait). Logs "worker [%d]
// downloading seg %d" (with the IV of a decrypted job, never the key), each
// failed attempt's line on logErr and "retry seg %d: %d" before each further
// attempt. Returns the stored bytes; ErrCanceled, silently, when `stop` was
// requested; else ErrSegmentFailed's error, without logging it. `run` is
// the worker's buffer for gathering a body into large writes.
[[nodiscard]] std::expected<Stash, Error> storeJob(int id, Client& client, std::span<uint8_t> run,
                                                   const WorkerOptions& options, const job& j,
                                                   std::stop_token stop);

// The body of worker number `id`: makes its own client from
// options.client, then stores jobs from `jobs` until it is closed and
// empty, and sends each job's result on `events`: stored, failed (for
// good, or ErrCanceled once `stop` is requested or, unless
// options.goOnAfterFailure, once one of its jobs failed for good) or
// dropped (once options.finish is requested). Every job taken gets exactly
// one result.
void dlWorker(int id, Queue<job>& jobs, const WorkerOptions& options, Events& events,
              std::stop_token stop);

}  // namespace hlsfetch
