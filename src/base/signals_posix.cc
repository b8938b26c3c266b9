#include "base/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "base/thread.h"

namespace hlsfetch {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void StopOnSignals::LetFurtherSignalsEnd(int) {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopOnSignals::StopOnSignals(std::stop_source stop) : stop_(std::move(stop)) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto thread = StartThread("signal thread", [this](std::stop_token done) {
    sigset_t set = stopSignals();
    const timespec tick{0, 100 * 1000 * 1000};
    while (!done.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      // The destructor's own signal only wakes the wait.
      if (sig <= 0 || done.stop_requested()) continue;
      Take(sig);
    }
  });
  if (!thread) {
    // Nobody would take the signals: they keep their usual effect.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    err_ = thread.error();
    return;
  }
  thread_ = std::move(*thread);
}

StopOnSignals::~StopOnSignals() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // Without a signal the thread would see the request only at the end of
  // its tick, and every run would end up to 100 ms late.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  if (asker_.joinable()) asker_.join();
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void DieOfSignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace hlsfetch
