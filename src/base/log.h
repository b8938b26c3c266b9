#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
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
// lacks one. Each call writes its whole line with a single write (WriteAll)
// under ConsoleMutex(), so lines from concurrent threads never interleave.
// When a status line shares the logger's terminal, the same write wipes it
// before the line and draws it again after. Safe to call from any thread.
//
// What the loggers write depends on the console mode (SetConsoleMode): in
// kText the lines as said; in kQuiet a progress logger writes nothing (a
// problem logger's lines stay, as does a Closing line); in kJson each line
// is an event object on standard error instead (WriteEvent): an "info" of
// the progress logger's, a "warning" of the problem logger's, with the
// message as its "text".
class Logger {
 public:
  // `problems`: whether its lines are warnings and errors (logErr) rather
  // than the course of the run (logger).
  explicit Logger(int fd, bool problems = false) : fd_(fd), problems_(problems) {}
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
  // A line about the course of the run on either logger: dropped in kQuiet,
  // an "info" event in kJson.
  void Note(std::string_view message) EXCLUDES(ConsoleMutex());
  // The run's closing line: written in kQuiet too; nothing in kJson, where
  // the "done" event says it.
  void Closing(std::string_view message) EXCLUDES(ConsoleMutex());
  // How a run that failed ends: `message` as a line (none when empty), or
  // in kJson a "failure" event with its text, `kind` and `status`.
  void Failure(std::string_view message, std::string_view kind, int status)
      EXCLUDES(ConsoleMutex());
  // The same, then ends the process with `status` as Fatalln does.
  [[noreturn]] void Fatal(std::string_view message, int status,
                          std::string_view kind = "error") EXCLUDES(ConsoleMutex());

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
  // The line, or its event in kJson as `type`.
  void Emit(std::string_view message, std::string_view type) EXCLUDES(ConsoleMutex());
  [[noreturn]] void OutputAndExit(std::string_view message, int status) EXCLUDES(ConsoleMutex());

  int fd_ GUARDED_BY(ConsoleMutex());
  const bool problems_;
};

// The two loggers of the process: progress on standard output, problems on
// standard error.
extern Logger logger;
extern Logger logErr;

// How the process writes to the console (see Logger). Set by the run
// before its first line; any thread may read it.
enum class ConsoleMode { kText, kQuiet, kJson };
void SetConsoleMode(ConsoleMode mode);
ConsoleMode CurrentConsoleMode();

// In kJson, one event as a line of JSON on standard error (where logErr
// writes, when a test points it elsewhere): an object whose
// "type" is `type`, "time" the Unix time in seconds (milliseconds in its
// fraction), then what `fields` adds (keys and values); one write(2) under
// ConsoleMutex(). Does nothing, and calls nothing, in the other modes.
void WriteEvent(std::string_view type, const std::function<void(JsonWriter&)>& fields = {})
    EXCLUDES(ConsoleMutex());

// The line WriteEvent writes, newline included, for a writer that must not
// wait for ConsoleMutex() (the end at once on a second signal).
std::string EventLine(std::string_view type, const std::function<void(JsonWriter&)>& fields);

// The date-and-time header for the current local time.
std::string LogTimestamp();

// `t` in the local time zone, as the system's thread-safe call gives it
// (localtime_r, localtime_s).
std::tm LocalTime(std::time_t t);

// Writes all of `data` to `fd`, going on after a short write; gives up
// silently on an error other than EINTR. On Windows `fd` is the C
// runtime's descriptor (0-2: the process's standard handles): a console
// gets the text as UTF-8 whatever its code page, in one call; anything
// else the bytes as they are, never a newline translated.
void WriteAll(int fd, std::string_view data);

// For the start of main: on Windows the console's output code page becomes
// UTF-8, so that what others write to it as bytes (the listing, the
// version) shows as meant; RestoreConsole puts the shell's back, which
// the end of the process does through exit, Fatal and DieOfSignal. POSIX:
// nothing to do.
void PrepareConsole();
void RestoreConsole();

// Whether `fd` is a terminal that takes the status line's controls ("\r",
// "\x1b[K"): a terminal on POSIX; on Windows a console whose
// virtual-terminal processing is on (Progress turns it on for its line).
bool TerminalTakesControls(int fd);

}  // namespace hlsfetch
