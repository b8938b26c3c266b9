#pragma once

// Ctrl-C and kill: a run that is told to stop winds down (workers abandon
// their attempts, a partial output is removed) instead of dying mid-write.

#include <atomic>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace hlsfetch {

// While it lives, SIGINT and SIGTERM request a stop on `stop` instead of
// ending the process; a second one writes the line SetSecondSignalLine set
// (if any) on standard error and ends the process at once, the usual way
// (status 128 + the signal), whatever the other threads are doing or wait
// for: the first one's stop (its callbacks, which may wait for locks that
// a blocked writer holds) is asked for on a thread started for it, so the
// thread that takes the signals never waits for anything else. Main thread.
//
// POSIX: make it before any other thread: threads made later inherit the
// blocked signals, and a thread of its own waits for them.
// Windows: the console's events stand for the signals, each taken on the
// thread the system starts for it: Ctrl-C and Ctrl-Break for SIGINT; the
// console closed, the user logging off and the system shutting down for
// SIGTERM, whose handler then waits for the run to end (the system ends the
// process a few seconds after such an event otherwise).
class StopOnSignals {
 public:
  explicit StopOnSignals(std::stop_source stop);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // The signal that asked for the stop (SIGINT, SIGTERM), or 0.
  int caught() const { return caught_.load(); }
  // Why the signals cannot be taken ("start signal thread: <reason>";
  // Windows: "handle console events: <reason>"), which then keep their
  // usual effect; empty when they are.
  const Error& error() const { return err_; }

 private:
  friend struct SystemSignals;  // the console events handler (signals_win.cc)

  // A stop signal has come: the first asks for the stop, a later one ends
  // the process at once. The thread that takes the signal.
  void Take(int sig);
  // The first signal's request for the stop. The thread that takes it.
  void AskToStop();
  // The end of the process on a second signal.
  [[noreturn]] static void EndAtOnce(int sig);
  // Before the line of the end at once: a further signal then ends the
  // process the usual way, even while that line's write hangs. System's.
  static void LetFurtherSignalsEnd(int sig);

  std::stop_source stop_;
  std::atomic<int> caught_{0};
  Error err_;
  // The thread that asks for the stop; set by the thread that takes the
  // first signal, joined after that one can no longer run.
  std::jthread asker_;
  // POSIX: the thread that waits for the signals.
  std::jthread thread_;
};

// The line a second signal writes before it ends the process: where what
// the run stored is, since no clean-up runs after it. The run sets it
// before its work starts, each download again for its own files; any
// thread. Written with the log's date and time in front, in one write
// (WriteAll) that takes no lock another thread may hold (a thread stuck in
// a write holds the console's), after wiping a status line when standard
// error is a terminal (TerminalTakesControls). Empty (the start): nothing
// is written.
void SetSecondSignalLine(std::string line);

// That line for a run that keeps its segments in `tmpDir` and joins them
// into `merged`: its part file, or with `direct` the output itself ("-"
// for standard output); "" when it joins nothing (-nomerge). A recording's
// line says where what was recorded is; another run's that -resume keeps
// what it stored.
std::string StoppedAtOnceLine(bool recording, std::string_view tmpDir, std::string_view merged,
                              bool direct);

// From now on a write to a pipe whose reader has gone fails with EPIPE
// instead of ending the process with SIGPIPE, so that the run can say what
// happened. For a run whose output is a pipe. Windows has no such signal:
// the write fails (ERROR_NO_DATA) all the same, and this does nothing.
void IgnoreBrokenPipe();

// Ends the process the way `sig` would have, so that the shell sees the
// signal (status 128 + sig). Windows: at once with status 128 + sig, as a
// POSIX shell would show it.
[[noreturn]] void DieOfSignal(int sig);

}  // namespace hlsfetch
