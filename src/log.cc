/*
 * Formats messages into timestamped lines and writes them straight to a file descriptor. Both
 * printf-style calls end in Output, which builds the line before taking the lock, so the lock
 * covers just the descriptor and the write loop.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace hlsfetch {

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

static std::string VFormat(const char* fmt, va_list ap) {
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and ap stays valid for the
  // second pass.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator: 511 characters fit in small, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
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
  Output(msg);
  Exit();
}

void Logger::Output(std::string_view message) {
  std::string line = LogTimestamp();
  line += message;
  // The timestamp keeps line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  // One write(2) per line; only a short write (a pipe under pressure, a
  // signal) makes us continue with the rest.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other write error drops the rest of the line without telling the caller.
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void Logger::SetFd(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fd_ = fd;
}

void Logger::Exit() { std::_Exit(1); }

}  // namespace hlsfetch
