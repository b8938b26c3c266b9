#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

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

  void Push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.size() >= capacity_) {
      not_full_.wait(lock, [&] { return items_.size() <= capacity_ / 2; });
    }
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
  }

  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    const bool half = items_.size() == capacity_ / 2;
    lock.unlock();
    if (half) not_full_.notify_all();
    return item;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
  }

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace hlsfetch
