/*
 * Makes a randomly named directory for a test and removes it with its owner, and reads, writes and
 * lists files by UTF-8 name. Paths stay UTF-8 strings outside and pass through fsPath and utf8 at
 * each filesystem call that takes or gives one.
 */
#include "support/tempdir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// Paths of the tests are UTF-8, as the program's are; on Windows a plain
// string would be read in the ANSI code page.
fs::path fsPath(const std::string& path) {
  return fs::path(std::u8string(path.begin(), path.end()));
}

std::string utf8(const fs::path& path) {
  // u8string() yields char8_t units, which do not convert to std::string, so they are copied one
  // by one.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TempDir::TempDir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw std::runtime_error("temp_directory_path: " + ec.message());
  std::random_device seed;
  std::mt19937_64 random(seed());
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "hlsfetch-test-";
    // sizeof counts the terminating NUL; less one, the index runs from 0 to 61.
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    const fs::path dir = base / name;
    // A name that is taken is tried again with other letters, as mkdtemp
    // does.
    if (!fs::create_directory(dir, ec)) {
      // A directory already there returns false with ec clear, so only real errors throw.
      if (ec) throw std::runtime_error("create_directory " + utf8(dir) + ": " + ec.message());
      continue;
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    path_ = utf8(dir);
    return;
  }
  throw std::runtime_error("no free name for a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the test program.
  fs::remove_all(fsPath(path_), ec);
}

std::string TempDir::Join(const std::string& name) const {
  return path_ + static_cast<char>(fs::path::preferred_separator) + name;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(fsPath(path), std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream f(fsPath(path), std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  return fs::exists(fsPath(path));
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fsPath(dir))) {
    names.push_back(utf8(e.path().filename()));
  }
  // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing_support
