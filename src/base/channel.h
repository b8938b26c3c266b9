#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace hlsfetch {

// An unbounded first-in-first-out channel from any number of senders to
// one receiver, who may wait for the next item for a while. Unbounded
// because its senders (workers reporting results) must never wait on the
// receiver: the receiver bounds what is in flight instead.
template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void Send(T item) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      items_.push_back(std::move(item));
    }
    ready_.NotifyOne();
  }

  // Sends `items` in order, with one wake-up of the receiver.
  void SendAll(std::vector<T>& items) EXCLUDES(mu_) {
    if (items.empty()) return;
    {
      MutexLock lock(mu_);
      for (T& item : items) items_.push_back(std::move(item));
    }
    items.clear();
    ready_.NotifyOne();
  }

  // The next item, or none once `wait` has passed without one.
  std::optional<T> Receive(std::chrono::steady_clock::duration wait) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!ready_.WaitFor(lock, wait, [&]() REQUIRES(mu_) { return !items_.empty(); })) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Every item there is, once at least one has come; none once `wait` has
  // passed without one. One wake-up of the receiver serves all that came
  // while it was busy.
  std::deque<T> ReceiveAll(std::chrono::steady_clock::duration wait) EXCLUDES(mu_) {
    std::deque<T> all;
    MutexLock lock(mu_);
    if (ready_.WaitFor(lock, wait, [&]() REQUIRES(mu_) { return !items_.empty(); })) {
      all.swap(items_);
    }
    return all;
  }

 private:
  Mutex mu_;
  CondVar ready_;
  std::deque<T> items_ GUARDED_BY(mu_);
};

}  // namespace hlsfetch
