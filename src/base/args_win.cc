/*
 * Splits the process's wide command line afresh and converts each argument after the program's
 * name to UTF-8, with argv as the fallback.
 */
#include "base/args.h"

#include <windows.h>
#include <shellapi.h>

namespace hlsfetch {

namespace {

std::string Utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminating null, so 0 is a failure, 1 an empty string, and "abc" gives
  // 4 for 3 characters.
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    // Out of memory at start: the ANSI arguments are better than none.
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(Utf8(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace hlsfetch
