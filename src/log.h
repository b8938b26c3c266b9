#pragma once

#include <mutex>
#include <type_traits>
#include <string>
#include <string_view>

namespace hlsfetch {

// A line logger. Every line starts with the local date and time
// ("2009/01/23 01:23:23 ") and ends with a newline, added when the message
// lacks one. Each call writes its whole line with a single write(2) under
// the logger's own lock, so lines from concurrent threads never interleave.
// Safe to call from any thread.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A line of operands joined by single spaces.
  template <typename... Args>
  void Println(const Args&... args) {
    std::string line;
    bool first = true;
    ((line += first ? "" : " ", first = false, AppendOperand(line, args)), ...);
    Output(line);
  }
  // A printf-style line.
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // The same, then the process ends with status 1 at once: no clean-up
  // runs and other threads are abandoned.
  template <typename... Args>
  [[noreturn]] void Fatalln(const Args&... args) {
    Println(args...);
    Exit();
  }
  [[noreturn]] void Fatalf(const char* fmt, ...)
      __attribute__((format(printf, 2, 3)));

  // Writes one already-built message as a line.
  void Output(std::string_view message);

  // Points the logger at another descriptor; for tests that capture lines.
  void SetFd(int fd);

 private:
  static void AppendOperand(std::string& line, std::string_view s) {
    line += s;
  }
  template <typename T>
    requires std::is_arithmetic_v<T>
  static void AppendOperand(std::string& line, T v) {
    AppendOperand(line, std::string_view(std::to_string(v)));
  }
  [[noreturn]] static void Exit();

  std::mutex mu_;
  int fd_;  // guarded by mu_
};

// The date-and-time header for the current local time.
std::string LogTimestamp();

}  // namespace hlsfetch
