

#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace hlsfetch {

namespace {

StatusLine* statusLine GUARDED_BY(ConsoleMutex()) = nullptr;

std::string VFormat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Logger logger(1);
Logger logErr(2);

Mutex& ConsoleMutex() {
  // Never destroyed: a thread may log while the process exits.
  static Mutex* const mu = new Mutex;
  return *mu;
}

void SetStatusLineLocked(StatusLine* line) { statusLine = line; }

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

void WriteAll(int fd, std::string_view data) {
  // One write(2) per call; only a short write (a pipe under pressure, a
  // signal) makes us continue with the rest.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void Logger::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VFormat(fmt, ap);
  va_end(ap);
  Output(msg);
}

void Logger::Fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VFormat(fmt, ap);
  va_end(ap);
  OutputAndExit(msg, 1);
}

// The whole line, built before the lock is taken.
static std::string MakeLine(std::string_view message) {
  std::string line = LogTimestamp();
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Logger::Output(std::string_view message) {
  std::string line = MakeLine(message);
  MutexLock lock(ConsoleMutex());
  Write(line, false);
}

void Logger::OutputAndExit(std::string_view message, int status) {
  std::string line = MakeLine(message);
  // The lock is kept to the end: no other thread's line or redraw can
  // follow the fatal line.
  ConsoleMutex().lock();
  Write(line, true);
  std::_Exit(status);
}

void Logger::Write(std::string_view line, bool last) {
  if (statusLine != nullptr && statusLine->SharesTerminal(fd_)) {
    std::string framed = statusLine->EraseText();
    framed += line;
    if (last) {
      statusLine = nullptr;
    } else {
      framed += statusLine->DrawText();
    }
    WriteAll(fd_, framed);
    return;
  }
  WriteAll(fd_, line);
}

void Logger::SetFd(int fd) {
  MutexLock lock(ConsoleMutex());
  fd_ = fd;
}

}  // namespace hlsfetch
