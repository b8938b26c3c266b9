#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace hlsfetch {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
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

bool TerminalTakesControls(int fd) { return ::isatty(fd) == 1; }

void PrepareConsole() {}
void RestoreConsole() {}

}  // namespace hlsfetch
