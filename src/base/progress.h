#pragma once

// The live progress line of a download on a terminal: segments done of the
// total, bytes received, speed, time elapsed and time left.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "base/io.h"
#include "base/log.h"

namespace hlsfetch {

// "512 B", "1.5 KiB", "800.0 MiB": binary units, one decimal above bytes.
std::string FormatBytes(double n);
// "0:07", "12:34", "1:02:03".
std::string FormatDuration(int64_t seconds);
// The line that tells a finished download from a stopped one: "done: 12
// segments, 1.5 MiB in 0:03 (512.0 KiB/s) -> out.ts".
std::string DoneLine(uint64_t segments, uint64_t bytes, std::chrono::steady_clock::duration elapsed,
                     std::string_view where);

class Progress : public StatusLine {
 public:
  Progress() = default;
  ~Progress() override { Stop(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Shows the line on `fd` when `fd` is a terminal (Windows: a console that
  // takes the controls the line is drawn with, turned on for the time of
  // the line), redrawn in place by a thread of its own at most 10 times a
  // second, and makes both loggers wipe it before each of their lines and
  // draw it again after. When `fd` is not a terminal nothing happens: not
  // a byte is ever written. In the
  // kJson console mode, whatever `fd`, it writes "progress" events instead
  // (segments, total, bytes, rate, eta, elapsed) when the state changed,
  // at most one each kEventInterval. Main thread, once.
  void Start(int fd);
  // Draws the line's last state, then wipes it for good and ends its thread. Harmless when not started
  // or stopped already. Main thread.
  void Stop();
  bool active() const { return active_.load(std::memory_order_relaxed); }

  // What the line counts; any thread, whether started or not. The line is
  // first drawn when the total is set.
  void SetTotal(int64_t segments);
  // More segments to count: a further rendition of the same run.
  void AddTotal(int64_t segments);
  void AddBytes(int64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  // The run's cap in bytes per second, shown beside the speed; 0 for none.
  void SetRateCap(int64_t bytesPerSecond) {
    rateCap_.store(bytesPerSecond, std::memory_order_relaxed);
  }
  // The last segment redraws the line at once: the merge that follows, and
  // the end of the run, would otherwise leave it one short of its total.
  void SegmentDone();

  // What the run's closing line and "done" event add up: the tracks'
  // "done:" facts and the segments left out. Any thread.
  struct Totals {
    int64_t segments = 0;
    int64_t bytes = 0;
    int64_t gaps = 0;
  };
  void AddDone(uint64_t segments, uint64_t bytes);
  // Segments first..last of track `track` ("" for the video) left out of
  // the output, as line `why` said: counted, and a "gap" event.
  void Gap(std::string_view track, uint64_t first, uint64_t last, std::string_view why);
  Totals totals() const;
  // Totals back to none, for the start of a run.
  void ResetTotals();

  static constexpr std::chrono::milliseconds kEventInterval{500};

  // The state the line shows.
  struct Snapshot {
    int64_t done = 0;
    int64_t total = 0;
    int64_t bytes = 0;
    double bytesPerSecond = 0;
    std::chrono::milliseconds elapsed{0};
    int64_t rateCap = 0;  // "(capped at <rate>/s)" after the speed when set
  };
  // The text of the line, cut to fit in `width` columns less one, so that
  // the terminal never wraps it. Pure.
  static std::string Format(const Snapshot& s, int width);
  // The seconds left at the pace so far; -1 when nothing is done yet.
  static int64_t SecondsLeft(const Snapshot& s);

  // StatusLine; called with ConsoleMutex() held.
  bool SharesTerminal(int fd) override REQUIRES(ConsoleMutex());
  std::string EraseText() override REQUIRES(ConsoleMutex());
  std::string DrawText() override REQUIRES(ConsoleMutex());

 private:
  using Clock = std::chrono::steady_clock;
  void Run(std::stop_token stop);
  // Works out the current text and draws it when it changed. Holds the
  // console lock.
  void Redraw() EXCLUDES(ConsoleMutex());
  // The current state, the speed from the recent samples.
  Snapshot Sample(Clock::time_point now) REQUIRES(ConsoleMutex());
  // A "progress" event when one is due.
  void Report() EXCLUDES(ConsoleMutex());

  // The system's side (progress_posix.cc, progress_win.cc). Readies `fd`
  // for the line and notes which terminal it is: false when it is no
  // terminal, or (Windows) a console whose virtual-terminal processing,
  // which the line's controls need, cannot be turned on. Main thread.
  bool OpenTerminal(int fd);
  // Puts back what OpenTerminal changed (Windows: the console's mode).
  void CloseTerminal();
  // Whether `fd` is on the terminal OpenTerminal noted (Windows: any
  // console, a process having one at most).
  bool OnTerminal(int fd) const;
  // The terminal's width in columns; 80 when it cannot be told.
  static int TerminalWidth(int fd);

  std::atomic<bool> active_{false};
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> rateCap_{0};
  std::atomic<int64_t> doneSegments_{0};
  std::atomic<int64_t> doneBytes_{0};
  std::atomic<int64_t> gaps_{0};

  // Set by Start before the thread runs, then only read.
  int fd_ = -1;
  // Which terminal fd_ is (POSIX: its device).
  uint64_t terminal_ = 0;
  // The console mode that Stop puts back (Windows), when Start changed it.
  std::optional<uint32_t> restoreMode_;
  Clock::time_point start_;
  // Whether it writes events rather than a line.
  bool events_ = false;

  // The text on the terminal; "" when none.
  std::string shown_ GUARDED_BY(ConsoleMutex());
  // SharesTerminal's answers by descriptor.
  std::map<int, bool> shares_ GUARDED_BY(ConsoleMutex());
  // (time, bytes) of recent redraws, for the speed over the last seconds.
  std::deque<std::pair<Clock::time_point, int64_t>> samples_ GUARDED_BY(ConsoleMutex());
  // The last "progress" event: when, and the (done, total, bytes) it gave.
  std::optional<Clock::time_point> reported_ GUARDED_BY(ConsoleMutex());
  std::tuple<int64_t, int64_t, int64_t> reportedState_ GUARDED_BY(ConsoleMutex());

  // Only for the redraw thread's timed sleep, which a stop cuts short;
  // it guards nothing.
  Mutex sleepMu_;
  std::condition_variable_any sleepCv_;
  std::jthread thread_;
};

// The progress line of this process's download.
extern Progress progress;

// Standard error, where the progress line is shown.
inline constexpr int kStderrFd = 2;

// Passes every write on to `sink` and counts what was stored in `progress`.
class CountingSink : public Sink {
 public:
  explicit CountingSink(Sink& sink) : sink_(sink) {}
  WriteResult Write(std::span<const uint8_t> p) override {
    WriteResult w = sink_.Write(p);
    progress.AddBytes(w.n);
    return w;
  }

 private:
  Sink& sink_;
};

}  // namespace hlsfetch
