// The file layer's code that is the same on every system: the opens by
// path as opens in the current directory, the directory's calls as the
// File's of its names, and the reading of paths. The calls into the system
// are in file_posix.cc and file_win.cc.

#include "base/file.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/quote.h"

namespace hlsfetch {

const Error ErrLocked = Error::New("locked by another process");
const Error ErrBrokenPipe = Error::New("broken pipe");

std::expected<File, Error> File::CreateRegular(const std::string& path, FileId* id) {
  return CreateRegularAt(kNoHandle, path, path, id);
}

std::expected<File, Error> File::OpenRegular(const std::string& path, FileId* id,
                                             uint64_t* size) {
  return OpenRegularAt(kNoHandle, path, path, id, size);
}

std::expected<File, Error> File::ContinueRegular(const std::string& path, uint64_t length) {
  return ContinueRegularAt(kNoHandle, path, path, length, nullptr);
}

std::expected<File, Error> File::Lock(const std::string& path) {
  return LockAt(kNoHandle, path, path);
}

// The source is left with kNoHandle, so its destructor has no handle to close and the file stays
// open under its new owner.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      path_(std::move(other.path_)),
      written_(std::exchange(other.written_, 0)),
      pollsReads_(std::exchange(other.pollsReads_, false)),
      waitStop_(std::move(other.waitStop_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Closed first, since overwriting the handle would leave it open with no owner. Without the
    // self-check this would close the very handle about to be moved.
    Close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
    written_ = std::exchange(other.written_, 0);
    pollsReads_ = std::exchange(other.pollsReads_, false);
    waitStop_ = std::move(other.waitStop_);
  }
  return *this;
}

File::~File() { Close(); }

// Adds the sizes to a failed write: `left` bytes being handed over, written_ already taken. For a
// broken pipe the result keeps the text but has ErrBrokenPipe as its cause, not `system`, so
// errnum() and the sizes are 0 on it.
Error File::writeError(const Error& system, bool brokenPipe, uint64_t left) const {
  Error err = system.WithWriteSizes(left, written_);
  // The reader went away: the caller tells the user so in its own words.
  if (brokenPipe) err = Error::WithCause(err.message(), ErrBrokenPipe);
  return err;
}

Error File::copyRangeBuffered(File& out, int64_t offset, int64_t length) {
  // The buffer is no longer than the range: with a chunk of 8 and a length of 20 the pieces are 8,
  // 8 and 4. The length must not be negative, as the cast would make it huge.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(length, kCopyChunk)));
  while (length > 0) {
    std::span<uint8_t> p(buf.data(), static_cast<size_t>(std::min<int64_t>(length, buf.size())));
    if (Error err = ReadAt(p, offset)) return err;
    if (WriteResult w = out.Write(p); w.err) return w.err;
    // Both move by the whole piece, which relies on ReadAt filling p or returning an error.
    offset += static_cast<int64_t>(p.size());
    length -= static_cast<int64_t>(p.size());
  }
  return Error();
}

Dir::Dir(Dir&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

Dir::~Dir() { close(); }

std::string Dir::shown(const std::string& name) const { return JoinPath(path_, name); }

std::expected<File, Error> Dir::CreateRegular(const std::string& name, FileId* id) const {
  return File::CreateRegularAt(handle_, name, shown(name), id);
}

std::expected<File, Error> Dir::OpenRegular(const std::string& name, FileId* id,
                                            uint64_t* size) const {
  return File::OpenRegularAt(handle_, name, shown(name), id, size);
}

std::expected<File, Error> Dir::ContinueRegular(const std::string& name, uint64_t length,
                                                FileId* id) const {
  return File::ContinueRegularAt(handle_, name, shown(name), length, id);
}

std::expected<File, Error> Dir::Lock(const std::string& name) const {
  return File::LockAt(handle_, name, shown(name));
}

namespace {

// Where the last separator after the root of `path` is, npos when there is
// none.
size_t lastSeparator(std::string_view path) {
  const size_t root = PathRootLength(path);
  for (size_t i = path.size(); i > root; --i) {
    if (IsPathSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

// The root of a path as JoinPath writes it: its separators as this
// system's own.
std::string rootOf(std::string_view path) {
  std::string root(path.substr(0, PathRootLength(path)));
  for (char& c : root) {
    if (IsPathSeparator(c)) c = PathSeparator();
  }
  return root;
}

}  // namespace

// Tidies the path by its text alone, so "a/link/.." becomes "a" even where link is a symbolic
// link. With "/" as the separator, "a/b" and "../c" join to "a/b/../c"; the ".." takes b away and
// the result is "a/c".
std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string joined = dir.empty() ? name : dir + PathSeparator() + name;
  if (joined.empty()) return joined;
  const std::string root = rootOf(joined);
  std::vector<std::string> parts;
  size_t i = root.size();
  while (i < joined.size()) {
    size_t j = i;
    while (j < joined.size() && !IsPathSeparator(joined[j])) ++j;
    std::string part = joined.substr(i, j - i);
    i = j + 1;
    // Two separators in a row, or one at the end, give an empty part, so "a" and "/x" join to
    // "a/x".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." already kept cannot be cancelled by the next one: "../../x" keeps both. After a
      // root there is nothing above, so it is dropped there.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (root.empty()) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += PathSeparator();
    out += parts[k];
  }
  // Parts that cancel out, as in "a/..", leave the current directory; only an empty dir with an
  // empty name gives an empty path.
  return out.empty() ? "." : out;
}

std::string DirName(const std::string& path) {
  const size_t root = PathRootLength(path);
  const size_t slash = lastSeparator(path);
  if (slash == std::string::npos) return root > 0 ? path.substr(0, root) : ".";
  return path.substr(0, slash);
}

std::string BaseName(std::string_view path) {
  const size_t slash = lastSeparator(path);
  if (slash == std::string_view::npos) return std::string(path.substr(PathRootLength(path)));
  // A trailing separator is not skipped: "a/b/" gives "" here and "a/b" from DirName.
  return std::string(path.substr(slash + 1));
}

std::filesystem::path FsPath(const std::string& path) {
  // char8_t marks the bytes as UTF-8; a path made from plain char would read them in the system's
  // narrow encoding, which on Windows is a code page.
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string Utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace hlsfetch
