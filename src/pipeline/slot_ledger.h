#pragma once

// Who holds the connections of a fetch loop's pool. The loop and its
// workers share -thread connections at once: the loop's transfers, the
// jobs the loop handed on that no worker took yet, and the workers that
// keep a connection open (one each, taken with their first URL job, let
// go when they close their idle connections) all count against them. The
// loop begins a transfer only when one is free; the workers never wait
// for one, since the jobs they are given directly must go on.

#include <cstddef>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace hlsfetch {

class SlotLedger {
 public:
  explicit SlotLedger(size_t slots) : slots_(slots) {}
  SlotLedger(const SlotLedger&) = delete;
  SlotLedger& operator=(const SlotLedger&) = delete;

  size_t slots() const EXCLUDES(mu_);
  // Fewer slots than at the start (the system gave fewer workers), set
  // before the loop begins.
  void SetSlots(size_t slots) EXCLUDES(mu_);

  // What holds slots now. Above slots() only while workers keep the
  // connections of jobs given them directly beside the loop's transfers.
  size_t taken() const EXCLUDES(mu_);

  // The loop's side: the loop's thread alone calls these.

  // How many more transfers the loop may begin now: the slots less what
  // holds them (its transfers, the jobs handed on, the workers'
  // connections), 0 when they fill them or more.
  size_t FreeForLoop() const EXCLUDES(mu_);
  // The transfers under way in the loop.
  size_t LoopTransfers() const EXCLUDES(mu_);
  // A transfer of the loop begins; it ends with its result (LoopDone) or
  // goes to the workers (HandOn).
  void LoopTook() EXCLUDES(mu_);
  void LoopDone() EXCLUDES(mu_);
  // The job of one of the loop's transfers goes to the workers: its slot
  // stays taken until a worker takes the job (WorkerTook).
  void HandOn() EXCLUDES(mu_);

  // The workers' side: any worker thread.

  // A worker took a job: `handedOn` when the loop handed it on, `connects`
  // when the worker held no connection and now keeps one open. One step,
  // so that the loop never sees the job in neither count.
  void WorkerTook(bool handedOn, bool connects) EXCLUDES(mu_);
  // A worker that kept a connection open closed it.
  void WorkerIdle() EXCLUDES(mu_);

  // Once set (the run's requests have gone to the loop), a worker that
  // waits for a job closes its connections. Set by the coordinator's
  // thread, read by the workers.
  void SetCloseIdle(bool close) EXCLUDES(mu_);
  bool closeIdle() const EXCLUDES(mu_);

  // A job failed for good outside a recording: the run is over, and the
  // loop tries no further job, as the worker that failed tries none.
  void FailedForGood() EXCLUDES(mu_);
  bool failedForGood() const EXCLUDES(mu_);

 private:
  size_t busy() const REQUIRES(mu_) { return loop_ + handedOn_ + holding_; }

  // State below is protected by mu_.
  mutable Mutex mu_;
  size_t slots_ GUARDED_BY(mu_);
  size_t loop_ GUARDED_BY(mu_) = 0;      // the loop's transfers
  size_t handedOn_ GUARDED_BY(mu_) = 0;  // handed on, not yet taken
  size_t holding_ GUARDED_BY(mu_) = 0;   // workers with a connection open
  bool closeIdle_ GUARDED_BY(mu_) = false;
  bool failedForGood_ GUARDED_BY(mu_) = false;
};

}  // namespace hlsfetch
