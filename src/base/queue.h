#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/mutex.h"

namespace hlsfetch {

// A bounded first-in-first-out queue that can be closed. Any number of
// threads may push and pop. Push waits while the queue is full, until it is
// down to half: a producer that is woken for every item taken costs a
// wake-up per item. Pop waits while it is empty and open. After Close, Pop
// drains what is left and then reports the end with std::nullopt; pushing
// after Close is a programming error.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void Push(T item) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (items_.size() >= capacity_) {
        not_full_.Wait(lock, [&]() REQUIRES(mu_) { return items_.size() <= capacity_ / 2; });
      }
      items_.push_back(std::move(item));
    }
    not_empty_.NotifyOne();
  }

  std::optional<T> Pop() EXCLUDES(mu_) {
    bool half = false;
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      not_empty_.Wait(lock, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
      item = takeFront(half);
    }
    return handedOut(std::move(item), half);
  }

  // The next item, waiting for one up to `wait` or a Nudge: none then, or
  // at the end, which `closed` tells apart.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> wait, bool& closed) EXCLUDES(mu_) {
    bool half = false;
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      const uint64_t seen = nudges_;
      not_empty_.WaitFor(lock, wait, [&]() REQUIRES(mu_) {
        return !items_.empty() || closed_ || nudges_ != seen;
      });
      closed = closed_ && items_.empty();
      item = takeFront(half);
    }
    return handedOut(std::move(item), half);
  }

  // The next item without waiting: none when the queue is empty; `closed`
  // tells whether it is also closed (none will ever come).
  std::optional<T> TryPop(bool& closed) EXCLUDES(mu_) {
    bool half = false;
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      closed = closed_ && items_.empty();
      item = takeFront(half);
    }
    return handedOut(std::move(item), half);
  }

  // Ends the waits of PopFor in progress, as if their time had passed.
  void Nudge() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      ++nudges_;
    }
    not_empty_.NotifyAll();
  }

  // Whether it is closed and empty: nothing will ever come.
  bool Drained() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_ && items_.empty();
  }

  void Close() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    not_empty_.NotifyAll();
  }

  size_t capacity() const { return capacity_; }

 private:
  // The first item, if any; `half` tells whether the queue just came down
  // to half, where a waiting Push goes on.
  std::optional<T> takeFront(bool& half) REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    half = items_.size() == capacity_ / 2;
    return item;
  }
  // Wakes the producers when the queue came down to half, outside the lock.
  std::optional<T> handedOut(std::optional<T> item, bool half) {
    if (half) not_full_.NotifyAll();
    return item;
  }

  const size_t capacity_;
  Mutex mu_;
  CondVar not_full_;
  CondVar not_empty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t nudges_ GUARDED_BY(mu_) = 0;
};

}  // namespace hlsfetch
