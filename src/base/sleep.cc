

#include "base/sleep.h"

#include "base/mutex.h"

namespace hlsfetch {

bool SleepFor(std::chrono::steady_clock::duration d, const std::stop_token& a,
              const std::stop_token& b) {
  Mutex mu;
  CondVar cv;
  bool stopped = false;  // guarded by mu
  auto wake = [&] {
    {
      MutexLock lock(mu);
      stopped = true;
    }
    cv.NotifyAll();
  };
  // A callback runs at once, in its constructor, when its stop came already.
  std::stop_callback onA(a, wake);
  std::stop_callback onB(b, wake);
  MutexLock lock(mu);
  return !cv.WaitFor(lock, d, [&] { return stopped; });
}

}  // namespace hlsfetch
