

#include "base/sleep.h"

#include <condition_variable>
#include <mutex>

namespace hlsfetch {

bool SleepFor(std::chrono::steady_clock::duration d, const std::stop_token& a,
              const std::stop_token& b) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu
  auto wake = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopped = true;
    }
    cv.notify_all();
  };
  // A callback runs at once, in its constructor, when its stop came already.
  std::stop_callback onA(a, wake);
  std::stop_callback onB(b, wake);
  std::unique_lock<std::mutex> lock(mu);
  return !cv.wait_for(lock, d, [&] { return stopped; });
}

}  // namespace hlsfetch
