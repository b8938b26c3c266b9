/*
 * Uses isatty, fstat and ioctl to tell whether a descriptor is a terminal, whether it is the one
 * OpenTerminal noted, and how wide it is.
 */
#include "base/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlsfetch {

bool Progress::OpenTerminal(int fd) {
  if (::isatty(fd) != 1) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // st_rdev identifies the terminal device itself, so separately opened descriptors on it compare
  // equal.
  terminal_ = static_cast<uint64_t>(st.st_rdev);
  return true;
}

void Progress::CloseTerminal() {}

bool Progress::OnTerminal(int fd) const {
  struct stat st {};
  return ::isatty(fd) == 1 && ::fstat(fd, &st) == 0 &&
         static_cast<uint64_t>(st.st_rdev) == terminal_;
}

int Progress::TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace hlsfetch
