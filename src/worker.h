#pragma once

// A segment worker: takes jobs from the queue and stores each one in its
// temporary file, fetching it over HTTP or reading the local file and
// decrypting it on the way, with retries.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

#include "error.h"
#include "http.h"
#include "planner.h"
#include "queue.h"
#include "workdir.h"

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
};

// What to do after a failed attempt.
struct RetryDecision {
  bool again = false;
  std::chrono::milliseconds wait{0};  // before the next attempt
};

// The retry policy. `retry` is the number of the attempt that just failed
// (0 for the first), `maxRetry` the -retry value: a job gets at most
// maxRetry + 1 attempts (none when it is negative). A canceled attempt is
// never retried. The next attempt follows at once.
RetryDecision RetryPolicy(const AttemptFailure& failure, int64_t retry, int64_t maxRetry);

// What a worker reads of the settings.
struct WorkerOptions {
  WorkDir& dir;            // where temporary files go
  int64_t retry = 3;       // -retry
  ClientOptions client;    // for the worker's own HTTP client
  // The output file when it exists already: a local source that is this
  // file fails, since the finished output would replace it.
  std::optional<FileId> output;
};

// Stores one job, trying as the retry policy says. Logs "worker [%d]
// downloading seg %d" (with the IV of a decrypted job, never the key), each
// failed attempt's line on logErr and "retry seg %d: %d" before each further
// attempt. Returns none when the job is stored; ErrCanceled, silently, when
// `stop` was requested; else ErrSegmentFailed's error, without logging it.
// `run` is the worker's buffer for gathering a network body into large
// writes.
[[nodiscard]] Error storeJob(int id, Client& client, std::span<uint8_t> run,
                            const WorkerOptions& options, const job& j,
                            std::stop_token stop);

// The body of worker number `id`: makes its own client from
// options.client, then stores jobs from `jobs` until it is closed and
// empty. Once a job fails for good or `stop` is requested, it stops working
// but keeps taking and dropping jobs, so that whoever fills the queue never
// waits on it for ever. Returns the error of the job that failed for good,
// or none (also when stopped from outside).
[[nodiscard]] Error dlWorker(int id, Queue<job>& jobs, const WorkerOptions& options,
                            std::stop_token stop);

}  // namespace hlsfetch
