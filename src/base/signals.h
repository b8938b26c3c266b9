#pragma once

// Ctrl-C and kill: a run that is told to stop winds down (workers abandon
// their attempts, a partial output is removed) instead of dying mid-write.

#include <atomic>
#include <stop_token>
#include <thread>

namespace hlsfetch {

// While it lives, SIGINT and SIGTERM request a stop on `stop` instead of
// ending the process; a second one ends it at once, the usual way. Make it
// before any other thread: threads made later inherit the blocked signals,
// and a thread of its own waits for them. Main thread.
class StopOnSignals {
 public:
  explicit StopOnSignals(std::stop_source stop);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // The signal that asked for the stop, or 0.
  int caught() const { return caught_.load(); }

 private:
  std::stop_source stop_;
  std::atomic<int> caught_{0};
  std::jthread thread_;
};

// From now on a write to a pipe whose reader has gone fails with EPIPE
// instead of ending the process with SIGPIPE, so that the run can say what
// happened. For a run whose output is a pipe.
void IgnoreBrokenPipe();

// Ends the process the way `sig` would have, so that the shell sees the
// signal (status 128 + sig).
[[noreturn]] void DieOfSignal(int sig);

}  // namespace hlsfetch
