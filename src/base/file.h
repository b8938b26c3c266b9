#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace hlsfetch {

// The system's handle of an open file or directory: a descriptor on POSIX,
// a HANDLE on Windows, kept in an integer wide enough for both so that
// this header names no system type. kNoHandle when there is none (-1 is
// neither a valid descriptor nor a valid HANDLE of a file).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// Which file a name or handle refers to: two names of one file have the
// same id, whatever links lead to them. On POSIX the device and inode
// numbers; on Windows the volume's serial number and the file index.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Which file of a file system an open handle the process did not open
// through File refers to (a standard handle, say); nothing for a closed
// one, or one that is a console, a pipe or a device on Windows. The same
// id as File::Id and StatPath give for that file.
std::optional<FileId> IdOfHandle(NativeHandle handle);

// Another process holds the lock (File::Lock). err.Is(ErrLocked).
extern const Error ErrLocked;

// A write to a pipe (or socket) that its reader has closed: the write fails
// with this as its cause instead of killing the process, once SIGPIPE is
// ignored (IgnoreBrokenPipe). err.Is(ErrBrokenPipe).
extern const Error ErrBrokenPipe;

// An open file (a descriptor or a HANDLE), closed by the destructor (the result of closing
// is not examined). A File is both a Source and a Sink; Write stores the
// whole run or reports an error.
class File : public Source, public Sink {
 public:
  // Opens an existing file for reading.
  static std::expected<File, Error> OpenRead(const std::string& path);
  // Opens an existing file for reading as OpenRead does, save that a FIFO
  // opens at once and its waits (for a writer, then for each piece of
  // data) end within moments of a request on `stop`: its Read then fails
  // with "read <path>: canceled", which Is(ErrCanceled). A FIFO is read
  // only from what a writer opened; one that never comes is waited for
  // until the stop, never taken for an empty file.
  static std::expected<File, Error> OpenReadStoppable(const std::string& path,
                                                      std::stop_token stop);
  // Opens for reading and writing, created if missing and truncated if
  // present, with permission bits 0666 (narrowed by the umask).
  static std::expected<File, Error> Create(const std::string& path);

  // For files in a directory others may write to: never follows a symbolic
  // link at the last component, and takes only a regular file (a FIFO or a
  // device there fails at once instead of blocking). CreateRegular creates
  // or truncates for reading and writing (0666, narrowed by the umask);
  // OpenRegular opens an existing one for reading. With `id`, says which
  // file it is; with `size`, how long it is.
  static std::expected<File, Error> CreateRegular(const std::string& path,
                                                  FileId* id = nullptr);
  static std::expected<File, Error> OpenRegular(const std::string& path, FileId* id = nullptr,
                                                uint64_t* size = nullptr);
  // Opens an existing regular file for writing at `length`, as
  // OpenRegular would find it, cut back to that length: for appending
  // after the part that is known to be good. Fails ("<path> holds <n>
  // bytes, fewer than <length>") when it is shorter.
  static std::expected<File, Error> ContinueRegular(const std::string& path, uint64_t length);
  // Opens for reading without waiting for a writer (a FIFO opens at once,
  // where OpenRead would block until one comes), following links, and says
  // in `regular` whether it is a regular file.
  static std::expected<File, Error> OpenReadNoWait(const std::string& path, bool* regular);
  // Opens for writing whatever is at `path`, without creating it: a
  // device or a FIFO that the output goes to directly.
  static std::expected<File, Error> OpenWrite(const std::string& path);
  // The process's standard output as a File of its own (a duplicate of the
  // descriptor: closing it leaves standard output open), named "standard
  // output" in errors.
  static std::expected<File, Error> OpenStdout();
  // Creates (if missing, without following a symbolic link) and locks
  // `path` exclusively for as long as the File stays open; the kernel
  // releases the lock when the process ends, however it ends. Fails with
  // ErrLocked at once when another open file holds the lock.
  static std::expected<File, Error> Lock(const std::string& path);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  ReadResult Read(std::span<uint8_t> p) override;
  WriteResult Write(std::span<const uint8_t> p) override;
  // Writes all of `parts`, in order, with as few calls as the system
  // allows; errors as Write's.
  [[nodiscard]] Error WriteAll(std::span<const std::span<const uint8_t>> parts);
  // From one file into another, the copy stays in the kernel where it can.
  Error WriteTo(Sink& sink) override;
  // Reads exactly p.size() bytes at `offset`; a short file is an error.
  Error ReadAt(std::span<uint8_t> p, int64_t offset);
  // Writes all of `p` at `offset`, leaving the file position where it is.
  [[nodiscard]] Error WriteAt(std::span<const uint8_t> p, int64_t offset);
  // Appends `length` bytes of this file, from `offset`, to `out`; in the
  // kernel where it can. Neither file's read position moves.
  [[nodiscard]] Error CopyRangeTo(File& out, int64_t offset, int64_t length);
  // Cuts the file to `length` bytes.
  [[nodiscard]] Error Truncate(int64_t length);

  // Closes now; later calls fail. Closing twice is harmless.
  void Close();
  // Closes now and reports a failure of the close itself (a write the
  // file system could not complete shows up here on some systems).
  [[nodiscard]] Error CloseChecked();
  // Another descriptor of the same open file, of its own (closing one
  // leaves the other open), for a reader on another thread; its reads
  // move the shared file position. Named as this one.
  [[nodiscard]] std::expected<File, Error> Duplicate() const;
  // The file this descriptor refers to.
  [[nodiscard]] std::expected<FileId, Error> Id() const;
  // How long the file is now, as the system tells ("stat <path>: ..."
  // when it cannot).
  [[nodiscard]] std::expected<uint64_t, Error> Size() const;
  bool is_open() const { return handle_ != kNoHandle; }
  // The bytes written through this object (by Write, or as the destination
  // of WriteTo or CopyRangeTo): a new or truncated file's size, known
  // without asking the system. Still readable after Close.
  uint64_t written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  friend class Dir;
  File(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  // A write's failure (the system's error `system`, `left` bytes not
  // written), the reader of a pipe gone (`brokenPipe`) marked as
  // ErrBrokenPipe.
  Error writeError(const Error& system, bool brokenPipe, uint64_t left) const;
  // CopyRangeTo's copy through user space, from `offset` of this file.
  Error copyRangeBuffered(File& out, int64_t offset, int64_t length);
  // The opens above, of `name` in the directory `dir` (or, for kNoHandle,
  // of the path `name`): `shown` names the file in errors and as path().
  static std::expected<File, Error> CreateRegularAt(NativeHandle dir, const std::string& name,
                                                    const std::string& shown, FileId* id);
  static std::expected<File, Error> OpenRegularAt(NativeHandle dir, const std::string& name,
                                                  const std::string& shown, FileId* id,
                                                  uint64_t* size);
  static std::expected<File, Error> LockAt(NativeHandle dir, const std::string& name,
                                           const std::string& shown);
  // For OpenReadStoppable's FIFO: waits until there is something to read
  // (data, or the writers gone), ErrCanceled once `waitStop_` is
  // requested.
  Error waitReadable();
  static std::expected<File, Error> ContinueRegularAt(NativeHandle dir, const std::string& name,
                                                      const std::string& shown, uint64_t length,
                                                      FileId* id);
  NativeHandle handle_ = kNoHandle;
  std::string path_;
  uint64_t written_ = 0;
  // Whether Read waits in poll(2), with O_NONBLOCK set, instead of in
  // read(2); and the stop that ends that wait.
  bool pollsReads_ = false;
  std::stop_token waitStop_;
};

// What is at a path, following symbolic links or not (see StatPath).
struct PathInfo {
  FileId id;
  bool regular = false;
  bool directory = false;
  uint64_t size = 0;
};

// An open directory whose files are made, opened, renamed and removed
// through its descriptor (on Windows its HANDLE, as the root of each
// relative open), never by a path from the root: once it is open, a link
// or another directory put in its place, or in place of one of its
// parents, cannot redirect them. Names are single components (no
// separator);
// each file is named in errors and as its File's path() by the
// directory's path joined with its name (JoinPath). The calls behave as
// the File and free functions of the same names. Any thread.
class Dir {
 public:
  // Opens the directory at `path` ("" for the current one), following
  // symbolic links. Errors: the system's ("open <path>: ...").
  static std::expected<Dir, Error> Open(const std::string& path);
  // Creates the directory `path` if it is missing (its parent must be
  // there; that one is reached following links) and opens it without
  // following a symbolic link there. Errors: "<path> is a symbolic link",
  // "<path> is not a directory", or the system's.
  static std::expected<Dir, Error> MakeOwn(const std::string& path);

  Dir() = default;
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  [[nodiscard]] std::expected<File, Error> CreateRegular(const std::string& name,
                                                         FileId* id = nullptr) const;
  [[nodiscard]] std::expected<File, Error> OpenRegular(const std::string& name,
                                                       FileId* id = nullptr,
                                                       uint64_t* size = nullptr) const;
  [[nodiscard]] std::expected<File, Error> ContinueRegular(const std::string& name,
                                                           uint64_t length,
                                                           FileId* id = nullptr) const;
  [[nodiscard]] std::expected<File, Error> Lock(const std::string& name) const;
  Error Remove(const std::string& name) const;
  [[nodiscard]] Error Rename(const std::string& from, const std::string& to) const;
  std::optional<PathInfo> Stat(const std::string& name, bool follow = true) const;
  // The directory itself.
  [[nodiscard]] std::expected<FileId, Error> Id() const;
  const std::string& path() const { return path_; }

 private:
  Dir(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::string shown(const std::string& name) const;
  // Closes the handle, if any.
  void close();
  NativeHandle handle_ = kNoHandle;
  std::string path_;
};

// Whether `c` separates the components of a path: '/' on POSIX, '/' and
// '\' on Windows.
bool IsPathSeparator(char c);
// The separator JoinPath writes: '/' on POSIX, '\' on Windows.
char PathSeparator();
// How many leading bytes of `path` name its root, 0 for a relative path:
// "/" on POSIX; on Windows a drive ("C:\", or "C:" alone), a leading
// separator, or "\\server\share\".
size_t PathRootLength(std::string_view path);

// Joins a directory and a file name with one separator and cleans the
// result ("a//b/../c" gives "a/c"); an empty directory gives the bare name.
// On Windows both separators are read and '\' is written.
std::string JoinPath(const std::string& dir, const std::string& name);

// Removes a file; the error is the system's.
Error RemoveFile(const std::string& path);

// Renames `from` to `to`, replacing `to`; the error is the system's.
[[nodiscard]] Error RenameFile(const std::string& from, const std::string& to);

// What is at `path`, following symbolic links (`follow`) or not; nothing
// when there is nothing there (or it cannot be looked at).
std::optional<PathInfo> StatPath(const std::string& path, bool follow = true);

// Creates `dir` and its missing parents, like mkdir -p; a `dir` that
// exists already is fine only when it is a directory.
[[nodiscard]] Error MakeDirectories(const std::string& dir);

// Whether this process may write into the directory `dir`.
bool DirectoryWritable(const std::string& dir);

// The directory part of `path` ("." for a bare name; the root for a name
// in the root).
std::string DirName(const std::string& path);
// The last component of `path`: what follows its last separator.
std::string BaseName(std::string_view path);

// A path of the program (UTF-8) for std::filesystem, and back: on Windows
// the system's names are UTF-16, and std::filesystem would read a plain
// string in the ANSI code page.
std::filesystem::path FsPath(const std::string& path);
std::string Utf8Path(const std::filesystem::path& path);

}  // namespace hlsfetch
