#include "base/log.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

// Names and titles outside ASCII, as a playlist may carry them.
const std::string kText = reinterpret_cast<const char*>(u8"Ünïcødé → 日本語 🎬");

std::string readAll(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

// What a logger writing through `fd` gave: its one line without the date.
std::string lineWithoutStamp(const std::string& got) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (!std::regex_search(got, m, kStamp)) return "<no date and time> " + got;
  return got.substr(static_cast<size_t>(m.length()));
}

// A line with text outside ASCII reaches a pipe and a file as the same
// UTF-8 bytes, whatever the code page, its newline untranslated.
TEST(LoggerWinTest, NonAsciiLineArrivesAsUtf8) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 1 << 16));
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  {
    Logger log(fd);
    log.Println("title:", kText);
  }
  _close(fd);
  EXPECT_EQ(lineWithoutStamp(readAll(read)), "title: " + kText + "\n");
  CloseHandle(read);

  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  const std::filesystem::path path =
      std::filesystem::path(dir) / (L"hlsfetch-log-" + std::to_wstring(GetCurrentProcessId()));
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
  ASSERT_GE(fd, 0);
  {
    Logger log(fd);
    log.Printf("%s %d", kText.c_str(), 7);
  }
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  EXPECT_EQ(lineWithoutStamp(readAll(file)), kText + " 7\n");
  _close(fd);
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// On a console the same line shows as its characters, not as the UTF-8
// bytes read in the console's code page.
TEST(LoggerWinTest, NonAsciiLineShowsOnTheConsole) {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) {
    GTEST_SKIP() << "no console to write on";
  }
  const UINT page = GetConsoleOutputCP();
  SetConsoleOutputCP(437);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_WRONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  {
    Logger log(fd);
    log.Println("title:", kText);
  }
  ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
  const COORD row{0, static_cast<SHORT>(info.dwCursorPosition.Y - 1)};
  std::wstring shown(static_cast<size_t>(info.dwSize.X), L' ');
  DWORD n = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(console, shown.data(), info.dwSize.X, row, &n));
  SetConsoleOutputCP(page);
  _close(fd);
  const std::wstring want = L"title: " + std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(kText.data()), kText.size())).wstring();
  EXPECT_NE(shown.find(want), std::wstring::npos)
      << std::filesystem::path(shown).u8string().size();
}

// The console is the shell's too: the code page PrepareConsole changed is
// back once the process ends, by a fatal line as by a return from main.
TEST(LoggerWinDeathTest, ConsoleCodePageBackAtTheEnd) {
  if (GetConsoleOutputCP() == 0) GTEST_SKIP() << "no console";
  const UINT page = GetConsoleOutputCP();
  ASSERT_TRUE(SetConsoleOutputCP(437));
  EXPECT_EXIT(
      {
        PrepareConsole();
        if (GetConsoleOutputCP() != CP_UTF8) std::_Exit(2);
        logErr.Fatal("the end", 1);
      },
      ::testing::ExitedWithCode(1), "the end");
  EXPECT_EQ(GetConsoleOutputCP(), 437u);
  EXPECT_EXIT(
      {
        PrepareConsole();
        std::exit(GetConsoleOutputCP() == CP_UTF8 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(GetConsoleOutputCP(), 437u);
  SetConsoleOutputCP(page);
}

}  // namespace
}  // namespace hlsfetch
