#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "base/mutex.h"

namespace hlsfetch {

// The one lock for everything written to the console: both loggers hold it
// for each line and the status line for each redraw, so that nothing
// interleaves.
Mutex& ConsoleMutex();

// A line kept at the bottom of a terminal, below the log lines (the
// progress line). Its methods are called with ConsoleMutex() held.
class StatusLine {
 public:
  virtual ~StatusLine() = default;
  // Whether output written to `fd` lands on the terminal the line is on.
  virtual bool SharesTerminal(int fd) REQUIRES(ConsoleMutex()) = 0;
  // The bytes that wipe the line off the terminal, leaving the cursor at
  // the start of its row; "" when nothing is drawn.
  virtual std::string EraseText() REQUIRES(ConsoleMutex()) = 0;
  // The bytes that draw it again, from the start of a row, as last drawn.
  virtual std::string DrawText() REQUIRES(ConsoleMutex()) = 0;
};

// Installs the status line (nullptr removes it). The caller holds
// ConsoleMutex(); `line` must stay alive until it is removed.
void SetStatusLineLocked(StatusLine* line) REQUIRES(ConsoleMutex());

// A line logger. Every line starts with the local date and time
// ("2009/01/23 01:23:23 ") and ends with a newline, added when the message
// lacks one. Each call writes its whole line with a single write(2) under
// ConsoleMutex(), so lines from concurrent threads never interleave. When
// a status line shares the logger's terminal, the same write wipes it
// before the line and draws it again after. Safe to call from any thread.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A line of operands joined by single spaces.
  template <typename... Args>
  void Println(const Args&... args) {
    Output(Join(args...));
  }
  // A printf-style line.
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // The same, then the process ends with status 1 at once: no clean-up
  // runs and other threads are abandoned. The status line is wiped and
  // not drawn again, and nothing else reaches the console after the line.
  template <typename... Args>
  [[noreturn]] void Fatalln(const Args&... args) {
    OutputAndExit(Join(args...), 1);
  }
  [[noreturn]] void Fatalf(const char* fmt, ...)
      __attribute__((format(printf, 2, 3)));

  // Writes one already-built message as a line.
  void Output(std::string_view message) EXCLUDES(ConsoleMutex());
  // The same, then ends the process with `status` as Fatalln does.
  [[noreturn]] void Fatal(std::string_view message, int status) EXCLUDES(ConsoleMutex()) {
    OutputAndExit(message, status);
  }

  // Points the logger at another descriptor; for tests that capture lines.
  void SetFd(int fd) EXCLUDES(ConsoleMutex());

 private:
  template <typename... Args>
  static std::string Join(const Args&... args) {
    std::string line;
    bool first = true;
    ((line += first ? "" : " ", first = false, AppendOperand(line, args)), ...);
    return line;
  }
  static void AppendOperand(std::string& line, std::string_view s) {
    line += s;
  }
  template <typename T>
    requires std::is_arithmetic_v<T>
  static void AppendOperand(std::string& line, T v) {
    AppendOperand(line, std::string_view(std::to_string(v)));
  }
  // Writes a finished line; the caller holds ConsoleMutex().
  void Write(std::string_view line, bool last) REQUIRES(ConsoleMutex());
  [[noreturn]] void OutputAndExit(std::string_view message, int status) EXCLUDES(ConsoleMutex());

  int fd_ GUARDED_BY(ConsoleMutex());
};

// The two loggers of the process: progress on standard output, problems on
// standard error.
extern Logger logger;
extern Logger logErr;

// The date-and-time header for the current local time.
std::string LogTimestamp();

// Writes all of `data` to `fd`, going on after a short write; gives up
// silently on an error other than EINTR.
void WriteAll(int fd, std::string_view data);

}  // namespace hlsfetch
