

#include "base/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr const char* kClearToEnd = "\x1b[K";

}  // namespace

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

namespace {

int terminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::string Progress::Format(const Snapshot& s, int width) {
  const int64_t seconds = s.elapsed.count() / 1000;
  std::string eta = "--:--";
  if (s.done >= s.total) {
    eta = FormatDuration(0);
  } else if (s.done > 0) {
    // Segments of one playlist are of similar length: the time per segment
    // so far is the best guess for the rest.
    double per = static_cast<double>(s.elapsed.count()) / 1000.0 / static_cast<double>(s.done);
    eta = FormatDuration(static_cast<int64_t>(per * static_cast<double>(s.total - s.done) + 0.5));
  }
  std::string text = std::to_string(s.done) + "/" + std::to_string(s.total) + " segments  " +
                     FormatBytes(static_cast<double>(s.bytes)) + "  " +
                     FormatBytes(s.bytesPerSecond) + "/s" +
                     (s.rateCap > 0
                          ? " (capped at " + FormatBytes(static_cast<double>(s.rateCap)) + "/s)"
                          : std::string()) +
                     "  elapsed " + FormatDuration(seconds) +
                     "  left " + eta;
  size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  if (text.size() > room) text.resize(room);
  return text;
}

void Progress::Start(int fd) {
  if (active() || ::isatty(fd) != 1) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  fd_ = fd;
  rdev_ = st.st_rdev;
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
    active_.store(false);
    return;
  }
  thread_ = std::move(*thread);
}

void Progress::Stop() {
  if (!active()) return;
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (total_.load(std::memory_order_relaxed) > 0) Redraw();
  MutexLock lock(ConsoleMutex());
  WriteAll(fd_, EraseText());
  shown_.clear();
  SetStatusLineLocked(nullptr);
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
  const int64_t done = done_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (done == total_.load(std::memory_order_relaxed) && active()) Redraw();
}

void Progress::Run(std::stop_token stop) {
  std::unique_lock<Mutex> lock(sleepMu_);
  while (!sleepCv_.wait_for(lock, stop, kInterval, [] { return false; })) {
    if (stop.stop_requested()) return;
    Redraw();
  }
}

void Progress::Redraw() {
  const Clock::time_point now = Clock::now();
  Snapshot s;
  s.done = done_.load(std::memory_order_relaxed);
  s.total = total_.load(std::memory_order_relaxed);
  s.bytes = bytes_.load(std::memory_order_relaxed);
  s.rateCap = rateCap_.load(std::memory_order_relaxed);
  s.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  const int width = terminalWidth(fd_);

  MutexLock lock(ConsoleMutex());
  samples_.emplace_back(now, s.bytes);
  while (samples_.size() > 2 && now - samples_[1].first >= kSpeedWindow) samples_.pop_front();
  const auto& [then, before] = samples_.front();
  const double span = std::chrono::duration<double>(now - then).count();
  if (span > 0) s.bytesPerSecond = static_cast<double>(s.bytes - before) / span;

  std::string text = Format(s, width);
  if (text == shown_) return;
  shown_ = std::move(text);
  WriteAll(fd_, "\r" + shown_ + kClearToEnd);
}

bool Progress::SharesTerminal(int fd) {
  if (fd == fd_) return true;
  auto it = shares_.find(fd);
  if (it != shares_.end()) return it->second;
  struct stat st {};
  bool same = ::isatty(fd) == 1 && ::fstat(fd, &st) == 0 && st.st_rdev == rdev_;
  shares_.emplace(fd, same);
  return same;
}

std::string Progress::EraseText() {
  return shown_.empty() ? std::string() : std::string("\r") + kClearToEnd;
}

std::string Progress::DrawText() { return shown_.empty() ? std::string() : shown_ + kClearToEnd; }

}  // namespace hlsfetch
