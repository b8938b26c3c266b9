/*
 * Wraps file descriptors so that a failed system call comes back as an Error carrying the path,
 * and cleans and removes paths. The factories hand a fresh descriptor to a File; moves pass it on
 * and Close gives it up, with -1 meaning none. Read, Write and WriteTo advance the descriptor's
 * own offset, while ReadAt leaves it alone.
 */
#include "file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace hlsfetch {

std::expected<File, Error> File::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  return File(fd, path);
}

std::expected<File, Error> File::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  return File(fd, path);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { Close(); }

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The system may reuse the number, so a second Close or the destructor must not see it again.
  fd_ = -1;
}

ReadResult File::Read(std::span<uint8_t> p) {
  // A zero-length read returns 0, which below would pass for end of file.
  if (p.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) return {static_cast<size_t>(n), false, Error()};
    if (n == 0) return {0, true, Error()};
    if (errno != EINTR) return {0, false, ErrnoError("read", path_, errno)};
  }
}

WriteResult File::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The count tells how much was written before the failure.
      return {static_cast<int64_t>(done), ErrnoError("write", path_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), Error()};
}

Error File::WriteTo(Sink& sink) {
  auto* out = dynamic_cast<File*>(&sink);
  if (out != nullptr) {
    for (;;) {
      // Null offsets make the kernel advance both files' own offsets, so each round, and the
      // fallback, resumes where the last copy stopped.
      ssize_t n = ::copy_file_range(fd_, nullptr, out->fd_, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return Error();
      if (errno == EINTR) continue;
      // Unsupported between these files, or a real failure: go on with the
      // copy through user space from the current offsets, which either
      // works or reports the failure naming the file that caused it.
      break;
    }
  }
  return Source::WriteTo(sink);
}

Error File::ReadAt(std::span<uint8_t> p, int64_t offset) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::pread(fd_, p.data() + done, p.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path_, errno);
    }
    if (n == 0) return Error::New("read " + path_ + ": unexpected EOF");
    done += static_cast<size_t>(n);
  }
  return Error();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string joined = dir.empty() ? name : dir + "/" + name;
  // Two empty arguments give an empty path, not the "." returned at the end.
  if (joined.empty()) return joined;
  bool rooted = joined[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels a named part before it; with none left it is kept in a relative path and
      // dropped at the root: "a/../../b" gives "../b", "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can cancel out to nothing, as "a/.." does.
  return out.empty() ? "." : out;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return Error();
}

}  // namespace hlsfetch
