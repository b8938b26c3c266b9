#pragma once

#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary directory ($TMPDIR or
// /tmp on POSIX, %TEMP% on Windows), removed with its contents when the
// object goes away. Paths are UTF-8.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + the system's separator ('/', '\' on Windows) + name
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Whole-file helpers for tests.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// The names in `dir`, sorted.
std::vector<std::string> DirEntries(const std::string& dir);

}  // namespace testing_support
