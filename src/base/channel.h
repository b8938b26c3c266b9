#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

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

  void Send(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // The next item, or none once `wait` has passed without one.
  std::optional<T> Receive(std::chrono::steady_clock::duration wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ready_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;  // guarded by mu_
};

}  // namespace hlsfetch
