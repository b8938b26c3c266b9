#include "base/progress.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

// Not a console (a pipe): the line never starts and nothing is written.
TEST(ProgressWinTest, InactiveWithoutConsole) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  Progress p;
  p.Start(fd);
  EXPECT_FALSE(p.active());
  p.SetTotal(3);
  p.AddBytes(100);
  p.SegmentDone();
  p.Stop();
  _close(fd);
  // The writer gone, a read gives what was written, then the end.
  char buf[64];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) << n << " bytes";
  CloseHandle(read);
}

// On a console the line turns its virtual-terminal processing on for its
// own time and puts the console's mode back after.
TEST(ProgressWinTest, ConsoleModeBackAfterTheLine) {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  DWORD before = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &before)) {
    GTEST_SKIP() << "no console to draw on";
  }
  ASSERT_TRUE(::SetConsoleMode(console, before & ~ENABLE_VIRTUAL_TERMINAL_PROCESSING));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_WRONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  Progress p;
  p.Start(fd);
  DWORD during = 0;
  GetConsoleMode(console, &during);
  if (!p.active()) {
    // A console without the mode: no line, as on a redirected log.
    EXPECT_EQ(during & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
  } else {
    EXPECT_NE(during & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
    EXPECT_TRUE(TerminalTakesControls(fd));
  }
  p.SetTotal(2);
  p.Stop();
  DWORD after = 0;
  GetConsoleMode(console, &after);
  EXPECT_EQ(after, before & ~ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  ::SetConsoleMode(console, before);
  _close(fd);
}

}  // namespace
}  // namespace hlsfetch
