/*
 * Backs the log capture with POSIX descriptors and counts the process's open ones through /proc.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/log_capture.h"

namespace testing_support {

int OpenLogFile(const std::string& path) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
  return ::open(path.c_str(), flags, 0644);
}

// O_APPEND puts the next write at the new end, offset 0, so no seek is needed.
bool EmptyLogFile(int fd) { return ::ftruncate(fd, 0) == 0; }

void CloseLogFile(int fd) { ::close(fd); }

// The listing's own descriptor is counted too.
int CountOpenFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    static_cast<void>(e);
    ++n;
  }
  return n;
}

}  // namespace testing_support
