#include "base/log.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>

#include "base/stdfds.h"

namespace hlsfetch {

namespace {

// A console shows what it is given in its own code page, which is seldom
// UTF-8: its text goes as UTF-16, which it always shows as meant. One call
// for the whole text, so that a line stays whole there too.
void writeConsole(HANDLE h, std::string_view data) {
  const int size = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
  const int n = MultiByteToWideChar(CP_UTF8, 0, data.data(), size, nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, data.data(), size, wide.data(), n);
  size_t done = 0;
  while (done < wide.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(wide.size() - done);
    if (!WriteConsoleW(h, wide.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
    done += wrote;
  }
}

// The console's output code page before PrepareConsole; 0 when it changed
// none (no console, or UTF-8 already).
std::atomic<UINT> shellPage{0};

void restoreAtExit() { RestoreConsole(); }

}  // namespace

void PrepareConsole() {
  const UINT page = GetConsoleOutputCP();
  if (page == 0 || page == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
  shellPage.store(page);
  std::atexit(restoreAtExit);
}

void RestoreConsole() {
  if (const UINT page = shellPage.exchange(0); page != 0) SetConsoleOutputCP(page);
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

void WriteAll(int fd, std::string_view data) {
  const std::intptr_t value = NativeHandleOf(fd);
  if (value == -1 || data.empty()) return;
  HANDLE h = reinterpret_cast<HANDLE>(value);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    writeConsole(h, data);
    return;
  }
  // One WriteFile per call; only a short write (a pipe under pressure)
  // makes us continue with the rest. A pipe whose reader has gone fails
  // (ERROR_NO_DATA): given up, as a write(2) failing with EPIPE is.
  size_t done = 0;
  while (done < data.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 30));
    if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) return;
    done += wrote;
  }
}

bool TerminalTakesControls(int fd) {
  const std::intptr_t value = NativeHandleOf(fd);
  DWORD mode = 0;
  return value != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(value), &mode) &&
         (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace hlsfetch
