#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <filesystem>

#include "support/log_capture.h"

namespace testing_support {

int OpenLogFile(const std::string& path) {
  const std::wstring wide =
      std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
  // The loggers write with WriteFile on the handle, which knows no append
  // mode of the C runtime's: the file pointer, moved back to the start
  // when the file is emptied, is where the next line goes.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                         FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

bool EmptyLogFile(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return h != INVALID_HANDLE_VALUE && SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_BEGIN) &&
         SetEndOfFile(h);
}

void CloseLogFile(int fd) {
  if (fd >= 0) _close(fd);
}

int CountOpenFds() {
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return static_cast<int>(n);
}

}  // namespace testing_support
