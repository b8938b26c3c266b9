#include "base/stdfds.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"

namespace hlsfetch {
namespace {

// A file of its own in the temporary directory, removed at the end.
struct TempFile {
  TempFile() {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    path = std::filesystem::path(dir) /
           (L"hlsfetch-stdfds-" + std::to_wstring(GetCurrentProcessId()) + L".bin");
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  HANDLE Open(DWORD disposition) const {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  std::filesystem::path path;
};

// Standard output as the system has it: a pipe, a file (which two handles
// of name the same), the null device, none; standard error on its own.
TEST(StdFdsWinTest, KindAndIdOfStandardOutput) {
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  SetStdHandle(STD_OUTPUT_HANDLE, write);
  EXPECT_EQ(KindOfFd(1), FdKind::kPipe);
  EXPECT_FALSE(StandardFdId(1)) << "no path names a pipe";

  TempFile file;
  HANDLE f = file.Open(CREATE_ALWAYS);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  HANDLE again = file.Open(OPEN_EXISTING);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_OUTPUT_HANDLE, f);
  EXPECT_EQ(KindOfFd(1), FdKind::kFile);
  const auto id = StandardFdId(1);
  SetStdHandle(STD_OUTPUT_HANDLE, again);
  EXPECT_TRUE(id);
  EXPECT_EQ(id, StatPath(Utf8Path(file.path))->id) << "the id the file layer gives the file";
  EXPECT_EQ(StandardFdId(1), id) << "one file, two handles";

  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  SetStdHandle(STD_OUTPUT_HANDLE, nul);
  EXPECT_EQ(KindOfFd(1), FdKind::kOther);
  SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  EXPECT_EQ(KindOfFd(1), FdKind::kClosed);
  EXPECT_FALSE(StandardFdId(1));
  EXPECT_EQ(NativeHandleOf(1), -1);

  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  for (HANDLE h : {read, write, f, again, nul}) CloseHandle(h);
}

// A process started without standard handles gets NUL for them, handle
// and C runtime descriptor alike, and writes to them go nowhere instead of
// failing; all three write bytes as they are.
TEST(StdFdsWinDeathTest, MissingStandardHandlesBecomeNul) {
  EXPECT_EXIT(
      {
        SetStdHandle(STD_INPUT_HANDLE, nullptr);
        SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
        const ClosedStandardFds closed = OpenClosedStandardFds();
        int bad = 0;
        if (!closed.in || !closed.out || closed.err) bad |= 1;
        if (KindOfFd(0) != FdKind::kOther || KindOfFd(1) != FdKind::kOther) bad |= 2;
        if (_get_osfhandle(1) != NativeHandleOf(1)) bad |= 4;
        for (int fd = 0; fd <= 2; ++fd) {
          if (_setmode(fd, _O_BINARY) != _O_BINARY) bad |= 8;
        }
        WriteAll(1, "to nowhere\n");
        std::fprintf(stderr, "bad=%d\n", bad);
        std::fflush(stderr);
        std::_Exit(bad);
      },
      ::testing::ExitedWithCode(0), "bad=0");
}

}  // namespace
}  // namespace hlsfetch
