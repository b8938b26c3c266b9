#include "base/signals.h"

#include <windows.h>

#include <csignal>
#include <cstdlib>

#include "base/log.h"
#include "base/mutex.h"

namespace hlsfetch {

namespace {

// The StopOnSignals that takes the console's events; held while a
// handler's thread hands it one, so that it cannot go away meanwhile.
Mutex takerMu;
StopOnSignals* taker GUARDED_BY(takerMu) = nullptr;
// Set by the end at once: a further event then ends the process without
// waiting for anything (a second line, the lock the ending thread holds).
std::atomic<bool> ending{false};

// The signal an event stands for; 0 for one that is not ours.
int signalOf(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return SIGINT;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SIGTERM;
    default:
      return 0;
  }
}

}  // namespace

// The routine the system calls for each console event, on a thread it
// starts for that event; tests call it in the system's stead
// (ConsoleEventForTest).
struct SystemSignals {
  static BOOL WINAPI OnEvent(DWORD type) {
    const int sig = signalOf(type);
    if (sig == 0) return FALSE;
    if (ending.load()) DieOfSignal(sig);
    {
      MutexLock lock(takerMu);
      // Gone: the system's own handling (the end of the process).
      if (taker == nullptr) return FALSE;
      taker->Take(sig);
    }
    // Returning from these ends the process within moments: the stop must
    // have the time to clean up, and the run's end ends the process.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(INFINITE);
    return TRUE;
  }
};

int ConsoleEventForTest(unsigned long type) { return SystemSignals::OnEvent(type); }

void StopOnSignals::LetFurtherSignalsEnd(int sig) {
  if (ending.exchange(true)) DieOfSignal(sig);
}

StopOnSignals::StopOnSignals(std::stop_source stop) : stop_(std::move(stop)) {
  {
    MutexLock lock(takerMu);
    taker = this;
  }
  if (SetConsoleCtrlHandler(&SystemSignals::OnEvent, TRUE)) return;
  const DWORD code = GetLastError();
  MutexLock lock(takerMu);
  taker = nullptr;
  err_ = Error::New("handle console events: Windows error " + std::to_string(code));
}

StopOnSignals::~StopOnSignals() {
  SetConsoleCtrlHandler(&SystemSignals::OnEvent, FALSE);
  {
    // A handler that was running has handed its event over once this
    // lock is had; none takes this object after.
    MutexLock lock(takerMu);
    if (taker == this) taker = nullptr;
  }
  if (asker_.joinable()) asker_.join();
}

void IgnoreBrokenPipe() {}

void DieOfSignal(int sig) {
  RestoreConsole();
  // At once: no library's clean-up at exit, which could wait for a lock
  // another thread holds.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + sig));
  std::_Exit(128 + sig);
}

}  // namespace hlsfetch
