#pragma once

// The standard descriptors a process may be started without: a file opened
// later would take the lowest free one, and the media or the log lines
// written to "standard output" would end up in it. And what a descriptor
// is open on, as the system tells.

#include <cstdint>
#include <optional>

#include "base/file.h"

namespace hlsfetch {

// Which of descriptors 0, 1 and 2 were closed at start.
struct ClosedStandardFds {
  bool in = false;
  bool out = false;
  bool err = false;
};

// Opens the null device on each of descriptors 0-2 that is closed (read
// for 0, write for 1 and 2) and says which were. Call first thing in main,
// before anything opens a file or starts a thread. A null device that
// cannot be opened leaves that descriptor closed. POSIX: /dev/null on the
// closed descriptor. Windows: a standard handle that is missing (a process
// started without them) becomes NUL, for the handle and the C runtime's
// descriptor alike; and 0-2 are put in binary mode, so that the media and
// the lines go out byte for byte, no newline made "\r\n".
ClosedStandardFds OpenClosedStandardFds();

// The file that standard output (`fd` 1) or standard error (2) refers to;
// nothing when the descriptor is closed. The same identity as the file
// layer's FileId (on Windows: the volume's serial number and the file's
// index; nothing for a pipe or a console, which no path names).
std::optional<FileId> StandardFdId(int fd);

// What a descriptor is open on.
enum class FdKind {
  kClosed,
  kFile,      // a regular file (Windows: a disk file)
  kPipe,      // a pipe or a FIFO (POSIX: a socket too)
  kTerminal,  // a terminal (Windows: a console)
  kOther,     // a device that is none of those (the null device, a serial port)
};
FdKind KindOfFd(int fd);

// The system's handle behind descriptor `fd`, for the code that calls the
// system: the descriptor itself on POSIX; on Windows the HANDLE's value
// (for 0-2 the process's standard handles, as GetStdHandle gives them; the
// C runtime's handle for the others). -1 when `fd` is not open.
std::intptr_t NativeHandleOf(int fd);

}  // namespace hlsfetch
