/*
 * Starts the worker threads that share one job queue, and ends them. The workers run dlWorker on
 * the pool's queue and options and report to the caller's `events`, which must outlive the pool.
 */
#include "pipeline/pool.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/thread.h"

namespace hlsfetch {

// Four jobs per worker and 64 more: 8 workers give 96, and 0 or less counts as one worker, 68.
size_t ThreadPool::CapacityFor(int64_t n) {
  return static_cast<size_t>(std::max<int64_t>(n, 1)) * 4 + 64;
}

ThreadPool::ThreadPool(Token, int64_t n, const WorkerOptions& options)
    : jobs_(CapacityFor(n)), options_(options) {}

std::expected<std::unique_ptr<ThreadPool>, Error> ThreadPool::Start(int64_t n,
                                                                   const WorkerOptions& options,
                                                                   Events& events,
                                                                   std::stop_token stop) {
  n = std::max<int64_t>(n, 1);
  auto pool = std::make_unique<ThreadPool>(Token{}, n, options);
  pool->workers_.reserve(static_cast<size_t>(n));
  for (int64_t i = 1; i <= n; ++i) {
    ThreadPool* p = pool.get();
    auto worker = StartThread("worker", [p, i, &events, stop] {
      dlWorker(static_cast<int>(i), p->jobs_, p->options_, events, stop);
    });
    if (!worker) {
      // Without a single worker nothing would take jobs from the queue, so this alone fails the
      // start.
      if (pool->workers_.empty()) return std::unexpected(worker.error());
      // The system gives no more threads: the ones it gave do the work.
      logErr.Println("started " + std::to_string(pool->workers_.size()) + " of " +
                         std::to_string(n) + " workers:",
                     worker.error().cause().message());
      break;
    }
    pool->workers_.push_back(std::move(*worker));
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  // Closing comes first: the workers' function takes no token from its jthread, so the join relies
  // on the closed queue to end them.
  jobs_.Close();
  workers_.clear();  // joins
}

}  // namespace hlsfetch
