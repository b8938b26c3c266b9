

#include "base/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <list>

#include "base/log.h"
#include "base/mutex.h"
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

// The lines set so far, never freed: the signal's thread reads the last
// one through `secondLine` without a lock, so a line replaced while it is
// being written must stay. A few per run.
Mutex linesMu;
std::list<std::string> lines GUARDED_BY(linesMu);
std::atomic<const std::string*> secondLine{nullptr};

// The end of the process on a second signal.
[[noreturn]] void endAtOnce(int sig) {
  // A further signal while the line is written (to a pipe nobody reads,
  // say) ends the process the usual way.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  const std::string* line = secondLine.load(std::memory_order_acquire);
  if (line != nullptr && !line->empty() && CurrentConsoleMode() == ConsoleMode::kJson) {
    WriteAll(STDERR_FILENO, EventLine("failure", [&](JsonWriter& w) {
      w.Key("text").String(*line).Key("kind").String("signal").Key("status").Int(128 + sig);
    }));
  } else if (line != nullptr && !line->empty()) {
    std::string text = ::isatty(STDERR_FILENO) == 1 ? "\r\033[K" : "";
    text += LogTimestamp();
    text += *line;
    text += '\n';
    WriteAll(STDERR_FILENO, text);
  }
  DieOfSignal(sig);
}

}  // namespace

void SetSecondSignalLine(std::string line) {
  MutexLock lock(linesMu);
  lines.push_back(std::move(line));
  secondLine.store(&lines.back(), std::memory_order_release);
}

std::string StoppedAtOnceLine(bool recording, std::string_view tmpDir, std::string_view merged,
                              bool direct) {
  std::string line = "stopped at once: ";
  const std::string tmp(tmpDir);
  const std::string out = merged == "-" ? "standard output" : std::string(merged);
  if (!recording) {
    line += "run the same command with -resume to keep the segments stored in " + tmp;
    if (!merged.empty() && !direct) line += " and joined in " + out;
    return line;
  }
  if (merged.empty()) return line + "the recorded segments are in their temporary files in " + tmp;
  line += direct ? "the recording so far went to " + out : "the recording so far is in " + out;
  return line + "; segments that waited for their turn beyond the memory budget are in their " +
         "temporary files in " + tmp;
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
      if (caught_.load() != 0) endAtOnce(sig);  // asked twice: no more waiting
      caught_ = sig;
      AskToStop();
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

void StopOnSignals::AskToStop() {
  // The stop's callbacks run on the thread that asks for it, and one may
  // wait for what a writer holds while its write does not return (the
  // remux's lock, its output a pipe nobody reads): asked from here, the
  // second signal would never be taken. A thread of its own asks; only if
  // none can be had, this one.
  auto asker = StartThread("stop thread", [this] { stop_.request_stop(); });
  if (!asker) {
    stop_.request_stop();
    return;
  }
  asker_ = std::move(*asker);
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
