#pragma once

// A mutex the compiler can reason about: std::mutex, std::lock_guard and
// std::condition_variable under names that carry Clang's thread-safety
// annotations, so that a field marked GUARDED_BY(mu_) is only touched with
// mu_ held.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace hlsfetch {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The lower-case names make it a standard Lockable, for the rare place
  // that needs std::unique_lock or std::condition_variable_any (the
  // analysis does not follow those).
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the caller holds it, where it cannot see that.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  Mutex& mu_;
};

// A condition variable whose waits take the MutexLock that holds the
// mutex. The lock is let go while waiting and held again on return, as the
// analysis assumes it is held throughout. A predicate runs with the mutex
// held; a lambda that reads guarded fields says so with REQUIRES(mu_).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Waits for a notify (or a spurious wake-up).
  void Wait(MutexLock& lock) { wait(lock, [&](std::unique_lock<std::mutex>& l) { cv_.wait(l); }); }

  // Waits until `done()` is true.
  template <typename Predicate>
  void Wait(MutexLock& lock, Predicate done) {
    wait(lock, [&](std::unique_lock<std::mutex>& l) { cv_.wait(l, done); });
  }

  // Waits until `done()` is true or `timeout` has passed; returns `done()`.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate done) {
    bool result = false;
    wait(lock,
         [&](std::unique_lock<std::mutex>& l) { result = cv_.wait_for(l, timeout, done); });
    return result;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  // The analysis cannot see that std::condition_variable gives the mutex
  // back before returning; for it, the lock stays held throughout.
  template <typename F>
  void wait(MutexLock& lock, F how) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(lock.mu_.mu_, std::adopt_lock);
    how(l);
    l.release();
  }

  std::condition_variable cv_;
};

}  // namespace hlsfetch
