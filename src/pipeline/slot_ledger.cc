/*
 * Keeps the counts of a connection pool under one mutex, so each call is atomic by itself.
 * FreeForLoop reserves nothing: a worker may connect before the LoopTook that follows it.
 */
#include "pipeline/slot_ledger.h"

#include <algorithm>

namespace hlsfetch {

size_t SlotLedger::slots() const {
  MutexLock lock(mu_);
  return slots_;
}

void SlotLedger::SetSlots(size_t slots) {
  MutexLock lock(mu_);
  slots_ = slots;
}

size_t SlotLedger::taken() const {
  MutexLock lock(mu_);
  return busy();
}

size_t SlotLedger::FreeForLoop() const {
  MutexLock lock(mu_);
  // The cap keeps the unsigned subtraction from wrapping: with 2 slots and 3 busy it gives 2 - 2 =
  // 0.
  return slots_ - std::min(busy(), slots_);
}

size_t SlotLedger::LoopTransfers() const {
  MutexLock lock(mu_);
  return loop_;
}

void SlotLedger::LoopTook() {
  MutexLock lock(mu_);
  ++loop_;
}

void SlotLedger::LoopDone() {
  MutexLock lock(mu_);
  // Unsigned, so a call without an earlier LoopTook would wrap.
  --loop_;
}

void SlotLedger::HandOn() {
  MutexLock lock(mu_);
  --loop_;
  ++handedOn_;
}

void SlotLedger::WorkerTook(bool handedOn, bool connects) {
  MutexLock lock(mu_);
  if (connects) ++holding_;
  // A handed-on job taken by a worker already holding a connection lowers the total by one; if it
  // connects, the total stays.
  if (handedOn) --handedOn_;
}

void SlotLedger::WorkerIdle() {
  MutexLock lock(mu_);
  --holding_;
}

void SlotLedger::SetCloseIdle(bool close) {
  MutexLock lock(mu_);
  closeIdle_ = close;
}

bool SlotLedger::closeIdle() const {
  MutexLock lock(mu_);
  return closeIdle_;
}

void SlotLedger::FailedForGood() {
  MutexLock lock(mu_);
  // Nothing resets this.
  failedForGood_ = true;
}

bool SlotLedger::failedForGood() const {
  MutexLock lock(mu_);
  return failedForGood_;
}

}  // namespace hlsfetch
