#pragma once

// The workers of a run whose segments are small. A worker thread that
// waits on its own connection sleeps and wakes for every response, and for
// segments of a few KiB that wake-up costs more than the segment. Here one
// thread runs up to N requests at once on one multi handle (each on a
// connection of its own, as with N workers): every wake-up serves all the
// responses that came meanwhile. What it cannot finish as a plain answer
// (a failure, a redirect) goes on in the worker threads, its first attempt
// counted as theirs would be, so that every job is tried, retried and
// reported exactly as a worker does it; so do local files, byte ranges and
// every job until the run's stored segments show that they are small.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/queue.h"
#include "hls/job.h"
#include "pipeline/event.h"
#include "pipeline/pool.h"
#include "pipeline/slot_ledger.h"
#include "pipeline/worker.h"

namespace hlsfetch {

// Segments whose average is at most this size go to the loop.
inline constexpr uint64_t kLoopSegmentBytes = uint64_t{64} << 10;

class LoopPool : public Pool {
 public:
  // `n` workers (at least one) behind a loop of `n` transfers. With
  // `always`, jobs go to the loop from the first one, whatever their size
  // (for tests). Errors: ThreadPool::Start's.
  [[nodiscard]] static std::expected<std::unique_ptr<LoopPool>, Error> Start(
      int64_t n, const WorkerOptions& options, Events& events, std::stop_token stop,
      bool always = false);
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;
  // Closes both queues, then joins the loop and the workers.
  ~LoopPool() override;

  void Submit(job j) override;
  size_t capacity() const override { return threads_->capacity(); }
  size_t workers() const override { return threads_->workers(); }
  void Close() override;
  void Observe(uint64_t averageBytes) override;

  struct Token {};
  LoopPool(Token, int64_t n, const WorkerOptions& options, Events& events, bool always);

 private:
  class Loop;
  // Whether `j` may go to the loop at all.
  bool loopable(const job& j) const;

  // The connections the loop and the workers share (never more at once
  // than workers): made before the workers, whose options point at it.
  std::unique_ptr<SlotLedger> ledger_;
  std::unique_ptr<ThreadPool> threads_;
  WorkerOptions options_;
  Events& events_;
  // Where the loop takes its jobs; what it hands on goes to threads_.
  Queue<job> jobs_;
  std::unique_ptr<Loop> loop_;
  std::jthread thread_;
  // Set and read by the coordinator's thread (Submit, Observe) only.
  bool small_ = false;
  // The loop waits on the network with a slot free: a job that comes
  // wakes it.
  std::atomic<bool> idle_{false};
};

}  // namespace hlsfetch
