/*
 * Puts NUL behind missing standard handles and tells what a descriptor is open on. For descriptors
 * 0-2 the process's standard handle decides, not the C runtime's table. KindOfFd asks
 * NativeHandleOf first, so the two agree on what counts as closed.
 */
#include "base/stdfds.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

namespace hlsfetch {

namespace {

// STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE for 0-2.
DWORD standardHandleOf(int fd) { return static_cast<DWORD>(-10 - fd); }

bool missing(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

// Whether standard handle `fd` was missing and now is NUL. The C runtime's
// descriptor follows, so that both ways of writing reach the same place.
bool fill(int fd, DWORD access, int flags) {
  if (!missing(GetStdHandle(standardHandleOf(fd)))) return false;
  HANDLE nul = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  // The handle was missing all the same, so the answer is true even when NUL cannot be opened.
  if (nul == INVALID_HANDLE_VALUE) return true;
  const int crt = _open_osfhandle(reinterpret_cast<intptr_t>(nul), flags);
  if (crt < 0) {
    CloseHandle(nul);
    return true;
  }
  if (crt != fd) {
    _dup2(crt, fd);
    _close(crt);
  }
  // _dup2 gave the descriptor a duplicate and closing `crt` closed `nul`, so the handle is read
  // back instead of using `nul` again.
  const intptr_t now = _get_osfhandle(fd);
  if (now != -1) SetStdHandle(standardHandleOf(fd), reinterpret_cast<HANDLE>(now));
  return true;
}

}  // namespace

ClosedStandardFds OpenClosedStandardFds() {
  ClosedStandardFds closed;
  closed.in = fill(0, GENERIC_READ, _O_RDONLY | _O_BINARY);
  closed.out = fill(1, GENERIC_WRITE, _O_WRONLY | _O_BINARY);
  closed.err = fill(2, GENERIC_WRITE, _O_WRONLY | _O_BINARY);
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
  return closed;
}

std::intptr_t NativeHandleOf(int fd) {
  if (fd < 0) return -1;
  HANDLE h = fd <= 2 ? GetStdHandle(standardHandleOf(fd))
                     : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return missing(h) ? -1 : reinterpret_cast<std::intptr_t>(h);
}

FdKind KindOfFd(int fd) {
  const std::intptr_t value = NativeHandleOf(fd);
  if (value == -1) return FdKind::kClosed;
  HANDLE h = reinterpret_cast<HANDLE>(value);
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      return FdKind::kFile;
    case FILE_TYPE_PIPE:
      return FdKind::kPipe;
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      // NUL and serial ports are character devices too; GetConsoleMode succeeds for a console
      // alone.
      return GetConsoleMode(h, &mode) ? FdKind::kTerminal : FdKind::kOther;
    }
    default:
      // A failed GetFileType also returns the unknown type; the last error tells the two apart.
      return GetLastError() == NO_ERROR ? FdKind::kOther : FdKind::kClosed;
  }
}

}  // namespace hlsfetch
