#pragma once

// The standard descriptors a process may be started without: a file opened
// later would take the lowest free one, and the media or the log lines
// written to "standard output" would end up in it.

#include <optional>

#include "base/file.h"

namespace hlsfetch {

// Which of descriptors 0, 1 and 2 were closed at start.
struct ClosedStandardFds {
  bool in = false;
  bool out = false;
  bool err = false;
};

// Opens /dev/null on each of descriptors 0-2 that is closed (read for 0,
// write for 1 and 2) and says which were. Call first thing in main, before
// anything opens a file or starts a thread. A /dev/null that cannot be
// opened leaves that descriptor closed.
ClosedStandardFds OpenClosedStandardFds();

// The file that standard output (`fd` 1) or standard error (2) refers to;
// nothing when the descriptor is closed.
std::optional<FileId> StandardFdId(int fd);

}  // namespace hlsfetch
