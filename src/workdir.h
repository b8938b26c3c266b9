#pragma once

// The directory of a run's temporary files: the name of each segment's and
// each map's file, and creating, opening and removing them. Every other
// module goes through here, so the rule for a name lives in one place.

#include <cstdint>
#include <expected>
#include <string>

#include "error.h"
#include "file.h"

namespace hlsfetch {

// What a temporary file holds.
enum class TempKind {
  kSegment,  // "<id>.tmp", the id's bits read as a signed decimal
  kMap,      // "map-<n>.tmp", a name no segment's file can have
};

// A directory given with -t; empty means the current directory. The
// directory is not created. Cheap to copy; any thread.
class WorkDir {
 public:
  explicit WorkDir(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // The directory joined with the file's name, cleaned ("a//b" gives "a/b";
  // an empty directory gives the bare name).
  std::string Path(TempKind kind, uint64_t id) const;

  // Creates the file for writing, or truncates it, with permission bits
  // 0666 (narrowed by the umask). Errors are the file system's.
  [[nodiscard]] std::expected<File, Error> Create(TempKind kind, uint64_t id) const;
  // Opens the file for reading. Errors are the file system's.
  [[nodiscard]] std::expected<File, Error> Open(TempKind kind, uint64_t id) const;
  // Removes the file; the error is the system's.
  Error Remove(TempKind kind, uint64_t id) const;

 private:
  std::string dir_;
};

}  // namespace hlsfetch
