

/*
 * Keeps counts of segments and bytes and shows them during a run, as one line rewritten in place
 * on a terminal or, in JSON mode, as "progress" events. Start picks the form and starts a thread
 * that calls Redraw at each interval; a changed total or the last segment redraws from the
 * caller's thread. The counters are atomics, while the speed samples and the shown text change
 * under ConsoleMutex. Stop ends the thread before it erases the line.
 */
#include "base/progress.h"

#include <cinttypes>
#include <cstdio>

#include "base/thread.h"

namespace hlsfetch {

Progress progress;

namespace {

// Redraws at most this often.
constexpr std::chrono::milliseconds kInterval{100};
// The speed is the average over about this much recent time.
constexpr std::chrono::seconds kSpeedWindow{3};
// Erases from the cursor to the end of the line, so a shorter text leaves no tail of a longer one.
constexpr const char* kClearToEnd = "\x1b[K";

}  // namespace

// Divides by 1024 until the value fits its unit: 1536 gives "1.5 KiB". The limit of 4 keeps the
// index inside kUnits, so larger values stay in TiB.
std::string FormatBytes(double n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (n >= 1024 && unit < 4) {
    n /= 1024;
    ++unit;
  }
  char buf[32];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%.0f %s", n, kUnits[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", n, kUnits[unit]);
  }
  return buf;
}

// Hours appear only when there are some: 65 gives "1:05", 3725 gives "1:02:05".
std::string FormatDuration(int64_t seconds) {
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64 ":%02" PRId64, seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
  }
  return buf;
}

std::string DoneLine(uint64_t segments, uint64_t bytes, std::chrono::steady_clock::duration elapsed,
                     std::string_view where) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double speed = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  std::string line = "done: " + std::to_string(segments) + " segments, " +
                     FormatBytes(static_cast<double>(bytes)) + " in " +
                     FormatDuration(static_cast<int64_t>(seconds)) + " (" + FormatBytes(speed) +
                     "/s) -> ";
  line += where;
  return line;
}

// Returns -1 when no segment is done yet to judge by. With 10 of 40 done in 20000 ms, a segment
// takes 2 s and the 30 others 60 s; the added 0.5 rounds to the nearest second.
int64_t Progress::SecondsLeft(const Snapshot& s) {
  if (s.done >= s.total) return 0;
  if (s.done <= 0) return -1;
  // Segments of one playlist are of similar length: the time per segment
  // so far is the best guess for the rest.
  double per = static_cast<double>(s.elapsed.count()) / 1000.0 / static_cast<double>(s.done);
  return static_cast<int64_t>(per * static_cast<double>(s.total - s.done) + 0.5);
}

std::string Progress::Format(const Snapshot& s, int width) {
  const int64_t seconds = s.elapsed.count() / 1000;
  const int64_t left = SecondsLeft(s);
  std::string eta = left < 0 ? "--:--" : FormatDuration(left);
  std::string text = std::to_string(s.done) + "/" + std::to_string(s.total) + " segments  " +
                     FormatBytes(static_cast<double>(s.bytes)) + "  " +
                     FormatBytes(s.bytesPerSecond) + "/s" +
                     (s.rateCap > 0
                          ? " (capped at " + FormatBytes(static_cast<double>(s.rateCap)) + "/s)"
                          : std::string()) +
                     "  elapsed " + FormatDuration(seconds) +
                     "  left " + eta;
  // The last column stays free, as filling it can wrap the line, and "\r" would then return to the
  // wrong row. A width of 80 leaves 79 characters.
  size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  if (text.size() > room) text.resize(room);
  return text;
}

void Progress::Start(int fd) {
  if (active()) return;
  events_ = CurrentConsoleMode() == ConsoleMode::kJson;
  if (events_) {
    start_ = Clock::now();
    {
      MutexLock lock(ConsoleMutex());
      samples_.clear();
      // Forgets the previous run's event, so that neither its time nor its counts hold back the
      // first one of this run.
      reported_.reset();
    }
    active_.store(true);
    auto thread =
        StartThread("progress events", [this](std::stop_token stop) { Run(std::move(stop)); });
    if (thread) thread_ = std::move(*thread);
    if (!thread) active_.store(false);
    return;
  }
  // Without a terminal active_ stays false, which makes a later Stop do nothing.
  if (!OpenTerminal(fd)) return;
  fd_ = fd;
  start_ = Clock::now();
  {
    MutexLock lock(ConsoleMutex());
    shares_.clear();
    samples_.clear();
    shown_.clear();
    SetStatusLineLocked(this);
  }
  active_.store(true);
  auto thread =
      StartThread("progress line", [this](std::stop_token stop) { Run(std::move(stop)); });
  if (!thread) {
    // Without a thread to draw it, the run goes on without the line.
    MutexLock lock(ConsoleMutex());
    SetStatusLineLocked(nullptr);
    CloseTerminal();
    active_.store(false);
    return;
  }
  thread_ = std::move(*thread);
}

void Progress::Stop() {
  if (!active()) return;
  thread_.request_stop();
  // Redraw takes ConsoleMutex on that thread, so the join must come before the lock below, or both
  // could wait forever.
  if (thread_.joinable()) thread_.join();
  if (total_.load(std::memory_order_relaxed) > 0) Redraw();
  if (events_) {
    active_.store(false);
    return;
  }
  MutexLock lock(ConsoleMutex());
  // Must come before shown_ is cleared, since EraseText gives nothing for an empty line.
  WriteAll(fd_, EraseText());
  shown_.clear();
  SetStatusLineLocked(nullptr);
  CloseTerminal();
  active_.store(false);
}

void Progress::SetTotal(int64_t segments) {
  total_.store(segments, std::memory_order_relaxed);
  if (active()) Redraw();
}

void Progress::AddTotal(int64_t segments) {
  total_.fetch_add(segments, std::memory_order_relaxed);
  if (active()) Redraw();
}

void Progress::SegmentDone() {
  // fetch_add returns the old count, so each caller gets its own number and, with a total of 5,
  // only the fifth call redraws. The others leave it to the thread.
  const int64_t done = done_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (done == total_.load(std::memory_order_relaxed) && active()) Redraw();
}

void Progress::Run(std::stop_token stop) {
  std::unique_lock<Mutex> lock(sleepMu_);
  // The predicate is always false, so the wait ends by timeout or by a stop request, and both give
  // false. The check inside the loop tells them apart; a stop wakes the thread without waiting out
  // the interval.
  while (!sleepCv_.wait_for(lock, stop, kInterval, [] { return false; })) {
    if (stop.stop_requested()) return;
    Redraw();
  }
}

// The caller holds ConsoleMutex, as each call adds to samples_.
Progress::Snapshot Progress::Sample(Clock::time_point now) {
  Snapshot s;
  s.done = done_.load(std::memory_order_relaxed);
  s.total = total_.load(std::memory_order_relaxed);
  s.bytes = bytes_.load(std::memory_order_relaxed);
  s.rateCap = rateCap_.load(std::memory_order_relaxed);
  s.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  // The oldest sample goes once the second oldest has itself reached the window's age. With
  // samples at 0, 1, 3.5 and 4.2 s, the one at 0 is dropped at 4.2 and the speed covers 3.2 s. The
  // first sample of a run is its own start, a span of zero, so no division is made.
  samples_.emplace_back(now, s.bytes);
  while (samples_.size() > 2 && now - samples_[1].first >= kSpeedWindow) samples_.pop_front();
  const auto& [then, before] = samples_.front();
  const double span = std::chrono::duration<double>(now - then).count();
  if (span > 0) s.bytesPerSecond = static_cast<double>(s.bytes - before) / span;
  return s;
}

void Progress::Report() {
  const Clock::time_point now = Clock::now();
  Snapshot s;
  {
    MutexLock lock(ConsoleMutex());
    if (reported_ && now - *reported_ < kEventInterval) return;
    s = Sample(now);
    // Only the counts are compared: elapsed time moves on by itself and would make every state
    // look new.
    auto state = std::tuple(s.done, s.total, s.bytes);
    if (s.total == 0 || (reported_ && state == reportedState_)) return;
    // Set only when an event goes out, so an unchanged state does not delay the report of the next
    // change.
    reported_ = now;
    reportedState_ = state;
  }
  WriteEvent("progress", [&](JsonWriter& w) {
    w.Key("segments").Int(s.done).Key("total").Int(s.total).Key("bytes").Int(s.bytes);
    w.Key("rate").Number(s.bytesPerSecond);
    const int64_t left = SecondsLeft(s);
    w.Key("eta");
    if (left < 0) {
      w.Null();
    } else {
      w.Int(left);
    }
    w.Key("elapsed").Number(static_cast<double>(s.elapsed.count()) / 1000);
  });
}

void Progress::Redraw() {
  if (events_) {
    Report();
    return;
  }
  const Clock::time_point now = Clock::now();
  const int width = TerminalWidth(fd_);

  MutexLock lock(ConsoleMutex());
  Snapshot s = Sample(now);
  std::string text = Format(s, width);
  if (text == shown_) return;
  shown_ = std::move(text);
  // No newline is written, so the cursor stays on this row for the next "\r" to overwrite.
  WriteAll(fd_, "\r" + shown_ + kClearToEnd);
}

void Progress::AddDone(uint64_t segments, uint64_t bytes) {
  doneSegments_.fetch_add(static_cast<int64_t>(segments), std::memory_order_relaxed);
  doneBytes_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

void Progress::Gap(std::string_view track, uint64_t first, uint64_t last, std::string_view why) {
  // Both ends are included: 5 to 7 adds 3. The numbers are unsigned, so last must not be below
  // first.
  gaps_.fetch_add(static_cast<int64_t>(last - first + 1), std::memory_order_relaxed);
  WriteEvent("gap", [&](JsonWriter& w) {
    w.Key("track").String(track).Key("first").Int(static_cast<int64_t>(first));
    w.Key("last").Int(static_cast<int64_t>(last)).Key("text").String(why);
  });
}

Progress::Totals Progress::totals() const {
  return Totals{doneSegments_.load(), doneBytes_.load(), gaps_.load()};
}

void Progress::ResetTotals() {
  doneSegments_.store(0);
  doneBytes_.store(0);
  gaps_.store(0);
}

// Remembers the answer for each descriptor until the next Start on a terminal clears shares_, so
// OnTerminal is asked once for each.
bool Progress::SharesTerminal(int fd) {
  if (fd == fd_) return true;
  auto it = shares_.find(fd);
  if (it != shares_.end()) return it->second;
  bool same = OnTerminal(fd);
  shares_.emplace(fd, same);
  return same;
}

std::string Progress::EraseText() {
  return shown_.empty() ? std::string() : std::string("\r") + kClearToEnd;
}

// Has no "\r" of its own: it counts on the cursor being at the start of a row, where EraseText
// leaves it.
std::string Progress::DrawText() { return shown_.empty() ? std::string() : shown_ + kClearToEnd; }

}  // namespace hlsfetch
