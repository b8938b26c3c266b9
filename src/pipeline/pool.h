#pragma once

// The workers of a run behind a small interface, so that the coordinator's
// decisions can be driven by a fake in tests, without threads or servers.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "hls/job.h"
#include "pipeline/event.h"
#include "pipeline/worker.h"

namespace hlsfetch {

// Takes jobs and sends exactly one Event (stored, failed or dropped) for
// each on the run's Events channel. Called from the coordinator's thread.
class Pool {
 public:
  virtual ~Pool() = default;
  // Hands over a job. Never waits: the caller keeps no more than
  // capacity() jobs unanswered.
  virtual void Submit(job j) = 0;
  virtual size_t capacity() const = 0;
  // How many jobs are worked on at once.
  virtual size_t workers() const = 0;
  // No more jobs will come; the workers end once the queue is empty.
  virtual void Close() = 0;
  // The average size of the jobs stored so far, as the results tell it:
  // a pool may work on small jobs differently.
  virtual void Observe(uint64_t averageBytes) { static_cast<void>(averageBytes); }
};

// The real pool: worker threads, each with its own HTTP client.
class ThreadPool : public Pool {
 public:
  // Starts up to `n` workers (at least one). If the system refuses some
  // threads, the ones it gave do the work, with one line saying so ("started
  // K of N workers: <why>"); none at all is an error ("start worker: ...").
  [[nodiscard]] static std::expected<std::unique_ptr<ThreadPool>, Error> Start(
      int64_t n, const WorkerOptions& options, Events& events, std::stop_token stop);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Closes the queue and joins the workers.
  ~ThreadPool() override;

  void Submit(job j) override { jobs_.Push(WorkerTask(std::move(j))); }
  // A job begun elsewhere (its line said), with the result of its first
  // attempt when it counts as one (see storeJob).
  void TakeOver(job j, std::optional<Error> tried) {
    jobs_.Push(WorkerTask(std::move(j), std::move(tried), true));
  }
  size_t capacity() const override { return jobs_.capacity(); }
  // The capacity of a pool of `n` workers.
  static size_t CapacityFor(int64_t n);
  size_t workers() const override { return workers_.size(); }
  void Close() override { jobs_.Close(); }
  // Wakes the workers that wait for a job to look at their slot
  // ledger's closeIdle.
  void Nudge() { jobs_.Nudge(); }

  // Start's; the token keeps others out.
  struct Token {};
  ThreadPool(Token, int64_t n, const WorkerOptions& options);

 private:
  // Room for a few jobs per worker: planning stays ahead of them.
  Queue<WorkerTask> jobs_;
  const WorkerOptions options_;
  std::vector<std::jthread> workers_;
};

}  // namespace hlsfetch
