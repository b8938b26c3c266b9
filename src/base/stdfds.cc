#include "base/stdfds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace hlsfetch {

namespace {

// Whether `fd` was closed and now holds /dev/null.
bool fill(int fd, int flags) {
  if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return false;
  int got = ::open("/dev/null", flags);
  if (got < 0) return true;
  if (got != fd) {
    // A lower descriptor that could not be filled took it.
    ::dup2(got, fd);
    ::close(got);
  }
  return true;
}

}  // namespace

ClosedStandardFds OpenClosedStandardFds() {
  ClosedStandardFds closed;
  // Lowest first: open() then returns exactly the one being filled.
  closed.in = fill(STDIN_FILENO, O_RDONLY);
  closed.out = fill(STDOUT_FILENO, O_WRONLY);
  closed.err = fill(STDERR_FILENO, O_WRONLY);
  return closed;
}

}  // namespace hlsfetch
