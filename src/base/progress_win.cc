#include "base/progress.h"

#include <windows.h>

#include "base/stdfds.h"

namespace hlsfetch {

namespace {

// `fd`'s console; nullptr when it is none.
HANDLE consoleOf(int fd) {
  const std::intptr_t value = NativeHandleOf(fd);
  DWORD mode = 0;
  if (value == -1 || !GetConsoleMode(reinterpret_cast<HANDLE>(value), &mode)) return nullptr;
  return reinterpret_cast<HANDLE>(value);
}

}  // namespace

bool Progress::OpenTerminal(int fd) {
  restoreMode_.reset();
  HANDLE h = consoleOf(fd);
  DWORD mode = 0;
  if (h == nullptr || !GetConsoleMode(h, &mode)) return false;
  const DWORD wanted = mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  if (wanted == mode) return true;
  // A console before Windows 10 knows no such mode: it would show the
  // controls as text, so the line is left out as on a redirected log.
  if (!::SetConsoleMode(h, wanted)) return false;
  // The console is the shell's too: its mode goes back after the line.
  restoreMode_ = mode;
  return true;
}

void Progress::CloseTerminal() {
  if (!restoreMode_) return;
  if (HANDLE h = consoleOf(fd_); h != nullptr) ::SetConsoleMode(h, *restoreMode_);
  restoreMode_.reset();
}

bool Progress::OnTerminal(int fd) const { return consoleOf(fd) != nullptr; }

int Progress::TerminalWidth(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE h = consoleOf(fd);
  if (h == nullptr || !GetConsoleScreenBufferInfo(h, &info)) return 80;
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? width : 80;
}

}  // namespace hlsfetch
