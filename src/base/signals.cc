#include "base/signals.h"

#include <list>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace hlsfetch {

namespace {

constexpr int kStderr = 2;

// The lines set so far, never freed: the signal's thread reads the last
// one through `secondLine` without a lock, so a line replaced while it is
// being written must stay. A few per run.
Mutex linesMu;
std::list<std::string> lines GUARDED_BY(linesMu);
std::atomic<const std::string*> secondLine{nullptr};

}  // namespace

void StopOnSignals::EndAtOnce(int sig) {
  // A further signal while the line is written (to a pipe nobody reads,
  // say) ends the process the usual way.
  LetFurtherSignalsEnd(sig);
  const std::string* line = secondLine.load(std::memory_order_acquire);
  if (line != nullptr && !line->empty() && CurrentConsoleMode() == ConsoleMode::kJson) {
    WriteAll(kStderr, EventLine("failure", [&](JsonWriter& w) {
      w.Key("text").String(*line).Key("kind").String("signal").Key("status").Int(128 + sig);
    }));
  } else if (line != nullptr && !line->empty()) {
    std::string text = TerminalTakesControls(kStderr) ? "\r\033[K" : "";
    text += LogTimestamp();
    text += *line;
    text += '\n';
    WriteAll(kStderr, text);
  }
  DieOfSignal(sig);
}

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

void StopOnSignals::Take(int sig) {
  int none = 0;
  // Asked twice: no more waiting.
  if (!caught_.compare_exchange_strong(none, sig)) EndAtOnce(sig);
  AskToStop();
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

}  // namespace hlsfetch
