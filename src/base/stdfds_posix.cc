#include "base/stdfds.h"

#include <fcntl.h>
#include <sys/stat.h>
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

FdKind KindOfFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FdKind::kClosed;
  if (S_ISREG(st.st_mode)) return FdKind::kFile;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FdKind::kPipe;
  if (::isatty(fd) == 1) return FdKind::kTerminal;
  return FdKind::kOther;
}

std::intptr_t NativeHandleOf(int fd) { return ::fcntl(fd, F_GETFD) >= 0 ? fd : -1; }

}  // namespace hlsfetch
