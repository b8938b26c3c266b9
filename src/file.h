#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "error.h"
#include "io.h"

namespace hlsfetch {

// An open file descriptor, closed by the destructor (the result of closing
// is not examined). A File is both a Source and a Sink; Write stores the
// whole run or reports an error.
class File : public Source, public Sink {
 public:
  // Opens an existing file for reading.
  static std::expected<File, Error> OpenRead(const std::string& path);
  // Opens for reading and writing, created if missing and truncated if
  // present, with permission bits 0666 (narrowed by the umask).
  static std::expected<File, Error> Create(const std::string& path);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  ReadResult Read(std::span<uint8_t> p) override;
  WriteResult Write(std::span<const uint8_t> p) override;
  // From one file into another, the copy stays in the kernel where it can.
  Error WriteTo(Sink& sink) override;
  // Reads exactly p.size() bytes at `offset`; a short file is an error.
  Error ReadAt(std::span<uint8_t> p, int64_t offset);

  // Closes now; later calls fail. Closing twice is harmless.
  void Close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Joins a directory and a file name with one separator and cleans the
// result ("a//b/../c" gives "a/c"); an empty directory gives the bare name.
std::string JoinPath(const std::string& dir, const std::string& name);

// Removes a file; the error is the system's.
Error RemoveFile(const std::string& path);

}  // namespace hlsfetch
