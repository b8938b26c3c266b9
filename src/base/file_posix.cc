// The file layer on POSIX: descriptors, opens relative to a directory
// descriptor (openat), flock(2) locks.

#include "base/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "base/quote.h"

namespace hlsfetch {

namespace {

// Device and inode together name one file: inode numbers repeat across file systems, so neither
// number is enough alone.
FileId idOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The error of an open that refused to follow a link or take a file that is
// not a regular one, in words a user understands.
Error openError(const std::string& path, int errnum) {
  // With O_NOFOLLOW, open reports a symbolic link at the last component as ELOOP, whose system
  // text speaks of too many levels of links.
  if (errnum == ELOOP) {
    return Error::New("open " + Printable(path) + ": is a symbolic link, not followed");
  }
  return ErrnoError("open", path, errnum);
}

// Checks that `fd`, opened with O_NONBLOCK so that a FIFO could not block
// the open, is a regular file; `st` gets what fstat said. O_NONBLOCK stays:
// it has no effect on a regular file, and clearing it would cost two more
// system calls per temporary file.
Error checkRegular(int fd, const std::string& path, struct stat& st) {
  // Asks about the descriptor, not the path, so the answer holds for the file that was opened even
  // if the name has since been given to another.
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + Printable(path) + ": not a regular file");
  return Error();
}

// The directory descriptor of an open relative to `dir`: the current
// directory for none.
int dirFdOf(NativeHandle dir) { return dir == kNoHandle ? AT_FDCWD : static_cast<int>(dir); }

// Descriptors were widened from int, so narrowing loses nothing. kNoHandle becomes -1, which
// system calls refuse with EBADF; that is how calls on a closed File come to fail.
int fdOf(NativeHandle handle) { return static_cast<int>(handle); }

}  // namespace

std::expected<File, Error> File::CreateRegularAt(NativeHandle dir, const std::string& name,
                                                 const std::string& shown, FileId* id) {
  // No O_TRUNC: what is there is truncated only once it is known to be a
  // regular file.
  int fd = ::openat(dirFdOf(dir), name.c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(openError(shown, errno));
  // The File owns the descriptor from here on, so each early return below closes it.
  File f(fd, shown);
  struct stat st {};
  if (Error err = checkRegular(fd, shown, st)) return std::unexpected(err);
  // A new or empty file is left alone, which spares a system call. The size in `st` is out of date
  // after the cut, but only the device and inode are used from it afterwards.
  if (st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    return std::unexpected(ErrnoError("truncate", shown, errno));
  }
  if (id != nullptr) *id = idOf(st);
  return f;
}

std::expected<File, Error> File::OpenRegularAt(NativeHandle dir, const std::string& name,
                                               const std::string& shown, FileId* id,
                                               uint64_t* size) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that checkRegular can
  // turn it down.
  int fd = ::openat(dirFdOf(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(openError(shown, errno));
  File f(fd, shown);
  struct stat st {};
  if (Error err = checkRegular(fd, shown, st)) return std::unexpected(err);
  // The id and the size come from one fstat, so they describe the same file at the same moment.
  // Both are left unset when the open or the check fails.
  if (id != nullptr) *id = idOf(st);
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return f;
}

std::expected<File, Error> File::ContinueRegularAt(NativeHandle dir, const std::string& name,
                                                   const std::string& path, uint64_t length,
                                                   FileId* id) {
  // There is no O_CREAT: a missing file is an error here, since there would be nothing to
  // continue.
  int fd = ::openat(dirFdOf(dir), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(openError(path, errno));
  File f(fd, path);
  struct stat st {};
  if (Error err = checkRegular(fd, path, st)) return std::unexpected(err);
  // Filled in before the length is checked, so a caller has the id even when the file turns out to
  // be too short.
  if (id != nullptr) *id = idOf(st);
  // With a `length` of 800, a file of 700 bytes fails here, one of 800 is kept as it is, and one
  // of 1000 is cut to 800.
  if (static_cast<uint64_t>(st.st_size) < length) {
    return std::unexpected(Error::New(path + " holds " + std::to_string(st.st_size) +
                                      " bytes, fewer than " + std::to_string(length)));
  }
  if (static_cast<uint64_t>(st.st_size) > length &&
      ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    return std::unexpected(ErrnoError("truncate", path, errno));
  }
  // The open left the position at 0, and ftruncate does not move it. Without this seek the first
  // Write would overwrite the good part. written() starts from 0 and counts only what is added.
  if (::lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) {
    return std::unexpected(ErrnoError("seek", path, errno));
  }
  return f;
}

std::expected<File, Error> File::OpenReadNoWait(const std::string& path, bool* regular) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  File f(fd, path);
  struct stat st {};
  // `*regular` is set only when both the open and this call succeed, and the pointer must not be
  // null.
  if (::fstat(fd, &st) != 0) return std::unexpected(ErrnoError("stat", path, errno));
  *regular = S_ISREG(st.st_mode);
  return f;
}

std::expected<File, Error> File::OpenWrite(const std::string& path) {
  // With neither O_CREAT nor O_TRUNC, a missing path fails and a regular file keeps its contents
  // until they are overwritten from the start. A FIFO makes this open wait for a reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  return File(fd, path);
}

std::expected<File, Error> File::LockAt(NativeHandle dir, const std::string& name,
                                        const std::string& shown) {
  const int dirFd = dirFdOf(dir);
  for (;;) {
    int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(openError(shown, errno));
    File f(fd, shown);
    // flock locks belong to the open file, not to the process: a second Lock of the same path
    // within this process is refused as well. LOCK_NB makes the refusal immediate.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::unexpected(ErrLocked);
      return std::unexpected(ErrnoError("lock", shown, errno));
    }
    // The holder before us may have removed the file after we opened it:
    // the lock is good only when the name still leads to this file.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return std::unexpected(ErrnoError("stat", shown, errno));
    // Say we opened inode 10, its holder removed it, and another process created and locked inode
    // 11 under the name: our lock on 10 would keep nobody out. On a mismatch or a missing name,
    // `f` is closed at the end of the turn, which drops the lock, and the loop opens the name
    // afresh.
    if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && idOf(named) == idOf(held)) {
      return f;
    }
  }
}

std::expected<File, Error> File::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  return File(fd, path);
}

std::expected<File, Error> File::OpenReadStoppable(const std::string& path,
                                                   std::stop_token stop) {
  // Without O_NONBLOCK, open(2) of a FIFO waits for a writer where no
  // signal or stop can end the wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  File f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ErrnoError("stat", path, errno));
  // A FIFO keeps O_NONBLOCK, because poll's answer may be stale by the time of the read: another
  // reader can take the data in between, and a blocking read would then hang beyond the reach of
  // the stop.
  if (S_ISFIFO(st.st_mode)) {
    f.pollsReads_ = true;
    f.waitStop_ = std::move(stop);
    return f;
  }
  // Anything else is read as OpenRead's descriptor would be.
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces all the status flags, so the current ones are fetched first and only
  // O_NONBLOCK is taken out.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(ErrnoError("fcntl", path, errno));
  }
  return f;
}

Error File::waitReadable() {
  // Linux reports no hang-up on a FIFO whose writer has not come yet since
  // it was opened: poll(2) waits for the first writer as for data.
  pollfd p{fdOf(handle_), POLLIN, 0};
  for (;;) {
    // Checked before each poll, so a stop already requested wins even when data is waiting.
    if (waitStop_.stop_requested()) return Error::Wrap("read " + Printable(path_), ErrCanceled);
    // A stop request does not wake poll, so the wait is cut into slices of 100 milliseconds; that
    // bounds how late the stop is noticed.
    const int rc = ::poll(&p, 1, 100);
    // This covers a hang-up or an error condition too, not only data. Read's read(2) tells them
    // apart: after the last writer leaves and the data is drained, it returns 0, the end of the
    // file.
    if (rc > 0) return Error();
    if (rc < 0 && errno != EINTR) return ErrnoError("poll", path_, errno);
  }
}

std::expected<File, Error> File::OpenStdout() {
  static const std::string kName = "standard output";
  // The duplicate gets a number of its own but shares the file position with standard output, so
  // writes through either follow on from each other.
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError("open", kName, errno));
  return File(fd, kName);
}

std::expected<File, Error> File::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  return File(fd, path);
}

void File::Close() {
  if (handle_ != kNoHandle) ::close(fdOf(handle_));
  // Forgetting the number is what makes a second Close harmless: the system may already have given
  // it to another open file, which a repeated close would hit.
  handle_ = kNoHandle;
}

Error File::CloseChecked() {
  if (handle_ == kNoHandle) return Error();
  int rc = ::close(fdOf(handle_));
  // Cleared whatever close returned, since Linux releases the descriptor even when close fails.
  // For the same reason EINTR below is not an error and close is not tried again.
  handle_ = kNoHandle;
  if (rc != 0 && errno != EINTR) return ErrnoError("close", path_, errno);
  return Error();
}

std::expected<File, Error> File::Duplicate() const {
  // The new File counts its own writes from 0, although both descriptors share one file position.
  int fd = ::fcntl(fdOf(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError("duplicate", path_, errno));
  return File(fd, path_);
}

std::expected<FileId, Error> File::Id() const {
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) return std::unexpected(ErrnoError("stat", path_, errno));
  return idOf(st);
}

std::optional<FileId> IdOfHandle(NativeHandle handle) {
  struct stat st {};
  // Here a pipe or a terminal has an id too, since fstat answers for any open descriptor.
  if (handle == kNoHandle || ::fstat(fdOf(handle), &st) != 0) return std::nullopt;
  return idOf(st);
}

std::expected<uint64_t, Error> File::Size() const {
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) return std::unexpected(ErrnoError("stat", path_, errno));
  return static_cast<uint64_t>(st.st_size);
}

ReadResult File::Read(std::span<uint8_t> p) {
  // read(2) with no room would return 0, which the code below would take for the end of the file.
  if (p.empty()) return {};
  for (;;) {
    if (pollsReads_) {
      if (Error err = waitReadable()) return {0, false, err};
    }
    ssize_t n = ::read(fdOf(handle_), p.data(), p.size());
    if (n > 0) return {static_cast<size_t>(n), false, Error()};
    if (n == 0) return {0, true, Error()};
    // poll saw something, but it was gone before the read: go back to waiting. On a file that does
    // not poll, EAGAIN is returned as an error.
    if (errno == EAGAIN && pollsReads_) continue;
    if (errno != EINTR) return {0, false, ErrnoError("read", path_, errno)};
  }
}

WriteResult File::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    // A write may take only part of the run, so the loop goes on from `done`. If 600 of 1000 bytes
    // go out and the next call fails, the result says 600, the error is told that 400 are left,
    // and written_ has grown by 600.
    ssize_t n = ::write(fdOf(handle_), p.data() + done, p.size() - done);
    if (n < 0) {
      // Saved at once, because the calls that build the error could change errno.
      const int errnum = errno;
      if (errnum == EINTR) continue;
      return {static_cast<int64_t>(done), writeError(ErrnoError("write", path_, errnum),
                                                     errnum == EPIPE, p.size() - done)};
    }
    done += static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  return {static_cast<int64_t>(done), Error()};
}

Error File::WriteAll(std::span<const std::span<const uint8_t>> parts) {
  std::vector<iovec> iov;
  // One writev takes at most IOV_MAX pieces, so `iov` is a window over `parts`, refilled in each
  // turn as finished pieces leave it.
  iov.reserve(std::min<size_t>(parts.size(), IOV_MAX));
  size_t next = 0;  // the first part not yet in iov
  uint64_t left = 0;
  for (const auto& part : parts) left += part.size();
  while (next < parts.size() || !iov.empty()) {
    while (iov.size() < IOV_MAX && next < parts.size()) {
      // Empty parts are skipped, so each piece in `iov` has bytes to send. The const_cast below is
      // only for iovec's type; writev does not write through it.
      if (!parts[next].empty()) {
        iov.push_back(iovec{const_cast<uint8_t*>(parts[next].data()), parts[next].size()});
      }
      ++next;
    }
    // Reached when all the remaining parts were empty; there is nothing to hand to writev.
    if (iov.empty()) break;
    ssize_t n = ::writev(fdOf(handle_), iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      const int errnum = errno;
      if (errnum == EINTR) continue;
      return writeError(ErrnoError("write", path_, errnum), errnum == EPIPE, left);
    }
    written_ += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
    // Drops what went out; a part written in half stays, moved on.
    auto done = static_cast<size_t>(n);
    // With pieces of 10, 20 and 30 bytes and 25 written, the first is whole and 15 remain in
    // `done`: one piece is erased, and the next is moved on by 15 with 5 bytes left.
    size_t whole = 0;
    while (whole < iov.size() && done >= iov[whole].iov_len) done -= iov[whole++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(whole));
    // A remainder means a piece was cut short, so iov.front() exists here.
    if (done > 0) {
      iov.front().iov_base = static_cast<uint8_t*>(iov.front().iov_base) + done;
      iov.front().iov_len -= done;
    }
  }
  return Error();
}

Error File::WriteTo(Sink& sink) {
  auto* out = dynamic_cast<File*>(&sink);
  // A FIFO's reads wait in Read, where a stop can end them.
  if (out != nullptr && !pollsReads_) {
    for (;;) {
      // Null offsets make the kernel use and advance both files' own positions, so the fallback
      // below resumes where this stopped, with no byte repeated or lost.
      ssize_t n = ::copy_file_range(fdOf(handle_), nullptr, fdOf(out->handle_), nullptr, 1 << 30, 0);
      if (n > 0) {
        // These bytes never pass through Write, so the destination's count is kept here.
        out->written_ += static_cast<uint64_t>(n);
        continue;
      }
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
    ssize_t n = ::pread(fdOf(handle_), p.data() + done, p.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path_, errno);
    }
    // The end of the file came before `p` was full. An empty `p` succeeds without any read, at
    // whatever offset.
    if (n == 0) return Error::New("read " + Printable(path_) + ": unexpected EOF");
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error File::WriteAt(std::span<const uint8_t> p, int64_t offset) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::pwrite(fdOf(handle_), p.data() + done, p.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  // Keeps the furthest end reached, not a sum: after 100 bytes written, 8 more at offset 0 leave
  // 100, while 20 at offset 90 make it 110. A failed call leaves the count as it was.
  written_ = std::max<uint64_t>(written_, static_cast<uint64_t>(offset) + p.size());
  return Error();
}

Error File::CopyRangeTo(File& out, int64_t offset, int64_t length) {
  loff_t from = offset;
  while (length > 0) {
    // The kernel advances `from` but not this file's position, and the null offset appends at
    // `out`'s own write position.
    ssize_t n = ::copy_file_range(fdOf(handle_), &from, fdOf(out.handle_), nullptr,
                                  static_cast<size_t>(length), 0);
    if (n > 0) {
      length -= n;
      out.written_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return Error::New("read " + Printable(path_) + ": unexpected EOF");
    if (errno == EINTR) continue;
    break;  // not supported here: through user space
  }
  // `from` and `length` are already moved past what the kernel copied: of 50 bytes at offset 100
  // with 30 done, this copies 20 from 130.
  return copyRangeBuffered(out, from, length);
}

Error File::Truncate(int64_t length) {
  // Neither the file position nor written_ changes, so a caller that goes on writing sequentially
  // after a cut has to account for both.
  if (::ftruncate(fdOf(handle_), static_cast<off_t>(length)) != 0) {
    return ErrnoError("truncate", path_, errno);
  }
  return Error();
}

std::expected<Dir, Error> Dir::Open(const std::string& path) {
  const char* name = path.empty() ? "." : path.c_str();
  int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path.empty() ? "." : path, errno));
  // The path is kept as given, so an empty one stays empty and the files are named by their bare
  // names, without "./".
  return Dir(fd, path);
}

std::expected<Dir, Error> Dir::MakeOwn(const std::string& path) {
  const std::string parentPath = DirName(path);
  const std::string name = BaseName(path);
  auto parent = Open(parentPath == "." ? "" : parentPath);
  if (!parent) return std::unexpected(parent.error());
  // EEXIST says only that the name is taken, not by what; the open below insists on a directory.
  // Working through the parent's descriptor keeps both steps in the same parent even if its path
  // is changed meanwhile.
  if (::mkdirat(fdOf(parent->handle_), name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(ErrnoError("mkdir", path, errno));
  }
  int fd = ::openat(fdOf(parent->handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The fstatat below may overwrite errno, and the open's own error is still needed when what it
    // finds explains nothing.
    const int errnum = errno;
    // Either refusal may come as ENOTDIR or ELOOP: what is there tells.
    struct stat st {};
    if (::fstatat(fdOf(parent->handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(Error::New(path + " is a symbolic link"));
      if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::New(path + " is not a directory"));
    }
    return std::unexpected(ErrnoError("open", path, errnum));
  }
  return Dir(fd, path);
}

void Dir::close() {
  if (handle_ != kNoHandle) ::close(fdOf(handle_));
  handle_ = kNoHandle;
}

Error Dir::Remove(const std::string& name) const {
  // Flag 0 means unlink, so a directory under this name is refused, not removed.
  if (::unlinkat(fdOf(handle_), name.c_str(), 0) != 0) return ErrnoError("remove", shown(name), errno);
  return Error();
}

Error Dir::Rename(const std::string& from, const std::string& to) const {
  if (::renameat(fdOf(handle_), from.c_str(), fdOf(handle_), to.c_str()) != 0) {
    return Error::New("rename " + shown(from) + " " + shown(to) + ": " + std::strerror(errno));
  }
  return Error();
}

std::optional<PathInfo> Dir::Stat(const std::string& name, bool follow) const {
  struct stat st {};
  // Every failure gives nothing, not only a missing name. With `follow`, a link leading nowhere
  // counts as nothing; without it, a link is reported as neither regular nor a directory.
  if (::fstatat(fdOf(handle_), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return PathInfo{idOf(st), S_ISREG(st.st_mode), S_ISDIR(st.st_mode),
                  static_cast<uint64_t>(st.st_size)};
}

std::expected<FileId, Error> Dir::Id() const {
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) {
    return std::unexpected(ErrnoError("stat", path_.empty() ? "." : path_, errno));
  }
  return idOf(st);
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return Error();
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::New("rename " + from + " " + to + ": " + std::strerror(errno));
  }
  return Error();
}

std::optional<PathInfo> StatPath(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return std::nullopt;
  }
  return PathInfo{idOf(st), S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size)};
}

Error MakeDirectories(const std::string& dir) {
  // An empty path stands for the current directory, so there is nothing to make.
  if (dir.empty()) return Error();
  std::string path;
  size_t i = 0;
  // Each turn makes one longer prefix: "/a/b" gives "" (skipped), "/a", then "/a/b". The `<=`
  // still lets in an empty last component after a trailing slash, where mkdir meets a directory
  // that exists.
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    path = dir.substr(0, j);
    i = j + 1;
    if (path.empty() || path == "." || path == "..") continue;
    // EEXIST is accepted even for something that is not a directory: in the middle of the path the
    // next mkdir then fails, and at the end the StatPath check catches it.
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) continue;
    return ErrnoError("mkdir", path, errno);
  }
  auto info = StatPath(dir);
  // errno is still the one from StatPath's failed stat, as nothing in between makes another call.
  if (!info) return ErrnoError("stat", dir, errno);
  if (!info->directory) return Error::New("mkdir " + dir + ": not a directory");
  return Error();
}

bool DirectoryWritable(const std::string& dir) {
  // Making or removing a name in a directory takes search permission as well as write permission,
  // hence both bits.
  return ::access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) == 0;
}

bool IsPathSeparator(char c) { return c == '/'; }

char PathSeparator() { return '/'; }

// Only one separator counts, even when the path starts with several: "//a" gives 1.
size_t PathRootLength(std::string_view path) { return path.starts_with('/') ? 1 : 0; }

}  // namespace hlsfetch
