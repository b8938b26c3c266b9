#include "pipeline/pool.h"

#include <algorithm>
#include <exception>
#include <string>

#include "base/log.h"

namespace hlsfetch {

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
    try {
      ThreadPool* p = pool.get();
      pool->workers_.emplace_back([p, i, &events, stop] {
        dlWorker(static_cast<int>(i), p->jobs_, p->options_, events, stop);
      });
    } catch (const std::exception& e) {
      if (pool->workers_.empty()) {
        return std::unexpected(Error::New(std::string("start worker: ") + e.what()));
      }
      // The system gives no more threads: the ones it gave do the work.
      logErr.Println("started " + std::to_string(pool->workers_.size()) + " of " +
                         std::to_string(n) + " workers:",
                     e.what());
      break;
    }
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  jobs_.Close();
  workers_.clear();  // joins
}

}  // namespace hlsfetch
