// The file layer on Windows: HANDLEs, names converted from UTF-8 to UTF-16
// at each call, opens relative to an open directory, LockFileEx locks.
//
// An open in a Dir goes through NtCreateFile with the directory's HANDLE
// as OBJECT_ATTRIBUTES.RootDirectory: the name is looked up in the
// directory that handle refers to, whatever has since been put under the
// directory's path (another directory, a junction), as openat(2) does on
// POSIX. The Win32 calls only take whole paths, which would be looked up
// again from the root at every call. ntdll's functions are found at run
// time, so that the program links without its import library.

#include "base/file.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "base/quote.h"

namespace hlsfetch {

namespace {

// The classes of Windows 10's calls that the headers declare only when
// building for it alone; older systems refuse them, and the calls fall
// back.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

HANDLE win(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// kNoHandle is also the value of GetCurrentProcess(): a closed File must
// fail its calls, not reach the process.
bool closed(NativeHandle handle) { return handle == kNoHandle; }
NativeHandle native(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

// Every open shares everything, as files on POSIX do: a file being written
// can be read, renamed over or removed by name.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The options of an open in a directory (NtCreateFile's), also read by
// the open of a whole path.
constexpr ULONG kNoFollow = FILE_OPEN_REPARSE_POINT;

// A name of the program (UTF-8) as the system's (UTF-16); false for bytes
// that are not UTF-8.
bool toWide(std::string_view utf8, std::wstring* out) {
  out->clear();
  if (utf8.empty()) return true;
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        out->data(), n);
  return true;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// The error number of the C library that says what `code` says, so that
// callers asking errnum() (a missing file, a full disk) read the same
// numbers on both systems; 0 for one with no close match.
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_NO_UNICODE_TRANSLATION:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return 0;
  }
}

// The system's own words for `code`, with its number.
std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? toUtf8(std::wstring_view(text, n)) : "";
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' ||
                          out.back() == ' ')) {
    out.pop_back();
  }
  return (out.empty() ? "system error" : out) + " (" + std::to_string(code) + ")";
}

// What `code` means, in the words ErrnoError would use where there is a
// matching number.
std::string describe(DWORD code) {
  if (int e = errnoOf(code)) return std::strerror(e);
  return systemMessage(code);
}

// "<op> <path>: <what>", as ErrnoError makes it, with errnum() set where
// the code has a matching number.
Error winError(std::string_view op, const std::string& path, DWORD code) {
  if (int e = errnoOf(code)) return ErrnoError(op, path, e);
  std::string text(op);
  if (!path.empty()) text += " " + Printable(path);
  return Error::New(text + ": " + systemMessage(code));
}

Error lastError(std::string_view op, const std::string& path) {
  return winError(op, path, ::GetLastError());
}

using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                        PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                        ULONG, PVOID, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

struct Ntdll {
  NtCreateFileFn createFile = nullptr;
  RtlNtStatusToDosErrorFn toDosError = nullptr;
};

template <typename Fn>
Fn ntdllFunction(const char* name) {
  HMODULE module = ::GetModuleHandleW(L"ntdll.dll");
  if (module == nullptr) return nullptr;
  // Through the generic function type, which every function pointer may
  // be converted to and back from.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

const Ntdll& ntdll() {
  static const Ntdll functions{ntdllFunction<NtCreateFileFn>("NtCreateFile"),
                               ntdllFunction<RtlNtStatusToDosErrorFn>("RtlNtStatusToDosError")};
  return functions;
}

// How an open is made: NtCreateFile's access, disposition (FILE_OPEN,
// FILE_OPEN_IF) and options (kNoFollow, FILE_DIRECTORY_FILE,
// FILE_NON_DIRECTORY_FILE).
struct OpenHow {
  ACCESS_MASK access = 0;
  ULONG disposition = FILE_OPEN;
  ULONG options = 0;
};

// Opens `name` in the directory `dir`: a single component, looked up in
// that directory alone. Returns the system's error code, 0 on success.
DWORD openInDir(HANDLE dir, const std::wstring& name, const OpenHow& how, HANDLE* out) {
  const Ntdll& nt = ntdll();
  if (nt.createFile == nullptr || nt.toDosError == nullptr) return ERROR_PROC_NOT_FOUND;
  // A separator would make it a path below the directory; ".." one above.
  if (name.empty() || name == L"." || name == L".." ||
      name.find_first_of(L"\\/") != std::wstring::npos) {
    return ERROR_INVALID_NAME;
  }
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status = nt.createFile(
      &handle, how.access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
      kShareAll, how.disposition, how.options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return nt.toDosError(status);
  *out = handle;
  return 0;
}

// Opens the whole path `path` as openInDir opens a name.
DWORD openPath(const std::wstring& path, const OpenHow& how, HANDLE* out) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if ((how.options & kNoFollow) != 0) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Without it, CreateFileW refuses every directory.
  if ((how.options & FILE_NON_DIRECTORY_FILE) == 0) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  const DWORD disposition = how.disposition == FILE_OPEN_IF ? OPEN_ALWAYS : OPEN_EXISTING;
  HANDLE handle = ::CreateFileW(path.c_str(), how.access, kShareAll, nullptr, disposition, flags,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  *out = handle;
  return 0;
}

// Opens `name` in `dir`, or the path `name` for kNoHandle; `shown` names it
// in the error, `op` what was being done.
std::expected<HANDLE, Error> openAt(NativeHandle dir, const std::string& name,
                                    const std::string& shown, const OpenHow& how,
                                    std::string_view op = "open") {
  std::wstring wide;
  if (!toWide(name, &wide)) return std::unexpected(winError(op, shown, ERROR_NO_UNICODE_TRANSLATION));
  HANDLE handle = nullptr;
  const DWORD code = dir == kNoHandle ? openPath(wide, how, &handle)
                                      : openInDir(win(dir), wide, how, &handle);
  if (code != 0) return std::unexpected(winError(op, shown, code));
  return handle;
}

// A handle closed when it goes out of scope, unless released.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_;
};

// What an open handle refers to.
struct HandleInfo {
  FileId id;
  bool disk = false;       // a file of a file system, not a device or a pipe
  bool directory = false;
  bool link = false;       // a symbolic link or a junction, opened itself
  uint64_t size = 0;
};

// The volume's serial number and the file's index, as
// GetFileInformationByHandle gives them (and so as the standard handles'
// ids are taken). Wine cannot answer it for a file whose directory has
// been renamed since it was opened (it needs the file's name): there the
// index comes from FileIdInfo, which needs none.
std::expected<FileId, Error> idOf(HANDLE handle, const std::string& shown) {
  BY_HANDLE_FILE_INFORMATION by{};
  if (::GetFileInformationByHandle(handle, &by)) {
    return FileId{by.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(by.nFileIndexHigh) << 32) | by.nFileIndexLow};
  }
  FILE_ID_INFO id{};
  if (!::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    return std::unexpected(lastError("stat", shown));
  }
  uint64_t low = 0;
  std::memcpy(&low, id.FileId.Identifier, 8);
  return FileId{static_cast<uint32_t>(id.VolumeSerialNumber), low};
}

std::expected<HandleInfo, Error> infoOf(HANDLE handle, const std::string& shown) {
  HandleInfo info;
  if (::GetFileType(handle) != FILE_TYPE_DISK) return info;
  info.disk = true;
  auto id = idOf(handle, shown);
  if (!id) return std::unexpected(id.error());
  info.id = *id;
  FILE_STANDARD_INFO standard{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
      !::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(lastError("stat", shown));
  }
  info.directory = standard.Directory != FALSE;
  info.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  // Only a reparse point that names another file is a link; the others
  // (deduplicated or cloud files) are the file itself.
  info.link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
              IsReparseTagNameSurrogate(tag.ReparseTag);
  return info;
}

PathInfo pathInfoOf(const HandleInfo& info) {
  const bool plain = info.disk && !info.link;
  return PathInfo{info.id, plain && !info.directory, plain && info.directory, info.size};
}

// What is at `name` in `dir`, following a link there or not; nothing
// when it cannot be opened.
std::optional<HandleInfo> lookAt(HANDLE dir, const std::string& name, bool follow) {
  std::wstring wide;
  if (!toWide(name, &wide)) return std::nullopt;
  HANDLE handle = nullptr;
  if (openInDir(dir, wide, OpenHow{FILE_READ_ATTRIBUTES, FILE_OPEN, follow ? 0 : kNoFollow},
                &handle) != 0) {
    return std::nullopt;
  }
  OwnedHandle owned(handle);
  auto info = infoOf(handle, name);
  if (!info) return std::nullopt;
  return *info;
}

// Opens `name` (in `dir`) without following a link there and checks that
// it is a regular file; `info` gets what it is.
std::expected<HANDLE, Error> openRegular(NativeHandle dir, const std::string& name,
                                         const std::string& shown, const OpenHow& how,
                                         HandleInfo* info) {
  OpenHow noFollow = how;
  noFollow.options |= kNoFollow | FILE_NON_DIRECTORY_FILE;
  auto handle = openAt(dir, name, shown, noFollow);
  if (!handle) return std::unexpected(handle.error());
  OwnedHandle owned(*handle);
  auto got = infoOf(*handle, shown);
  if (!got) return std::unexpected(got.error());
  if (got->link) {
    return std::unexpected(Error::New("open " + Printable(shown) + ": is a symbolic link, not followed"));
  }
  if (!got->disk || got->directory) {
    return std::unexpected(Error::New("open " + Printable(shown) + ": not a regular file"));
  }
  *info = *got;
  return owned.release();
}

Error setLength(HANDLE handle, uint64_t length, const std::string& shown) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
    return lastError("truncate", shown);
  }
  return Error();
}

// The byte a lock takes: far past any data, since a range that LockFileEx
// locks cannot be read or written through another handle, and the part
// file that is locked is written through one.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFEu;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

// Takes `handle`'s lock; false with ERROR_LOCK_VIOLATION when another
// handle holds it.
bool tryLock(HANDLE handle) {
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

// Marks the file of `handle` (opened with DELETE) deleted: with POSIX
// semantics its name goes at once, as unlink(2)'s does, even while other
// handles keep it open; where the file system lacks them, when the last
// handle closes.
DWORD markDeleted(HANDLE handle) {
  struct {
    DWORD Flags;
  } ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (::SetFileInformationByHandle(handle, kFileDispositionInfoEx, &ex, sizeof ex)) return 0;
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain)) return 0;
  return ::GetLastError();
}

// Renames the file of `handle` (opened with DELETE) to `to`, a name in the
// directory `dir` it is in, replacing what is there: with POSIX semantics
// a replaced file that is open elsewhere goes as on POSIX. The new name is
// looked up from `dir`, as the file was.
DWORD renameHandle(HANDLE handle, HANDLE dir, const std::wstring& to) {
  if (to.empty() || to == L"." || to == L".." || to.find_first_of(L"\\/") != std::wstring::npos) {
    return ERROR_INVALID_NAME;
  }
  const size_t nameBytes = to.size() * sizeof(wchar_t);
  std::vector<uint8_t> buf(sizeof(FILE_RENAME_INFO) + nameBytes + sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->RootDirectory = dir;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, to.data(), nameBytes);
  const DWORD size = static_cast<DWORD>(buf.size());
  // FileRenameInfoEx reads the first field as flags, FileRenameInfo as
  // the replace flag alone.
  const DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  static_assert(offsetof(FILE_RENAME_INFO, RootDirectory) >= sizeof flags);
  std::memcpy(buf.data(), &flags, sizeof flags);
  if (::SetFileInformationByHandle(handle, kFileRenameInfoEx, info, size)) return 0;
  const DWORD none = 0;
  std::memcpy(buf.data(), &none, sizeof none);
  info->ReplaceIfExists = TRUE;
  if (::SetFileInformationByHandle(handle, FileRenameInfo, info, size)) return 0;
  return ::GetLastError();
}

// Runs `io` (ReadFile or WriteFile of at most 1 GiB) over `p` at `offset`,
// leaving the handle's position where it was: a synchronous handle moves
// it to the end of each positioned transfer. Returns the code of a
// failure, ERROR_HANDLE_EOF at the end of the file.
template <typename Io>
DWORD atOffset(HANDLE handle, size_t size, int64_t offset, Io io) {
  LARGE_INTEGER zero{}, was{};
  if (closed(native(handle))) return ERROR_INVALID_HANDLE;
  if (!::SetFilePointerEx(handle, zero, &was, FILE_CURRENT)) return ::GetLastError();
  DWORD code = 0;
  size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const uint64_t where = static_cast<uint64_t>(offset) + done;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    if (!io(done, want, &n, &at)) {
      code = ::GetLastError();
      break;
    }
    if (n == 0) {
      code = ERROR_HANDLE_EOF;
      break;
    }
    done += n;
  }
  ::SetFilePointerEx(handle, was, nullptr, FILE_BEGIN);
  return code;
}

}  // namespace

std::expected<File, Error> File::CreateRegularAt(NativeHandle dir, const std::string& name,
                                                 const std::string& shown, FileId* id) {
  HandleInfo info;
  // Not truncated by the open: what is there is cut only once it is known
  // to be a regular file.
  auto handle =
      openRegular(dir, name, shown, OpenHow{GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF, 0}, &info);
  if (!handle) return std::unexpected(handle.error());
  File f(native(*handle), shown);
  if (info.size > 0) {
    if (Error err = setLength(*handle, 0, shown)) return std::unexpected(err);
  }
  if (id != nullptr) *id = info.id;
  return f;
}

std::expected<File, Error> File::OpenRegularAt(NativeHandle dir, const std::string& name,
                                               const std::string& shown, FileId* id,
                                               uint64_t* size) {
  HandleInfo info;
  auto handle = openRegular(dir, name, shown, OpenHow{GENERIC_READ, FILE_OPEN, 0}, &info);
  if (!handle) return std::unexpected(handle.error());
  File f(native(*handle), shown);
  if (id != nullptr) *id = info.id;
  if (size != nullptr) *size = info.size;
  return f;
}

std::expected<File, Error> File::ContinueRegularAt(NativeHandle dir, const std::string& name,
                                                   const std::string& path, uint64_t length,
                                                   FileId* id) {
  HandleInfo info;
  auto handle =
      openRegular(dir, name, path, OpenHow{GENERIC_READ | GENERIC_WRITE, FILE_OPEN, 0}, &info);
  if (!handle) return std::unexpected(handle.error());
  File f(native(*handle), path);
  if (id != nullptr) *id = info.id;
  if (info.size < length) {
    return std::unexpected(Error::New(path + " holds " + std::to_string(info.size) +
                                      " bytes, fewer than " + std::to_string(length)));
  }
  HANDLE h = *handle;
  if (info.size > length) {
    if (Error err = setLength(h, length, path)) return std::unexpected(err);
  }
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
    return std::unexpected(lastError("seek", path));
  }
  return f;
}

std::expected<File, Error> File::OpenReadNoWait(const std::string& path, bool* regular) {
  auto handle = openAt(kNoHandle, path, path, OpenHow{GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE});
  if (!handle) return std::unexpected(handle.error());
  File f(native(*handle), path);
  auto info = infoOf(*handle, path);
  if (!info) return std::unexpected(info.error());
  *regular = info->disk && !info->directory;
  return f;
}

std::expected<File, Error> File::OpenWrite(const std::string& path) {
  auto handle = openAt(kNoHandle, path, path, OpenHow{GENERIC_WRITE, FILE_OPEN, FILE_NON_DIRECTORY_FILE});
  if (!handle) return std::unexpected(handle.error());
  return File(native(*handle), path);
}

std::expected<File, Error> File::LockAt(NativeHandle dir, const std::string& name,
                                        const std::string& shown) {
  for (;;) {
    HandleInfo held;
    auto handle = openRegular(dir, name, shown,
                              OpenHow{GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF, 0}, &held);
    if (!handle) return std::unexpected(handle.error());
    File f(native(*handle), shown);
    if (!tryLock(*handle)) {
      if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::unexpected(ErrLocked);
      return std::unexpected(lastError("lock", shown));
    }
    // The holder before us may have removed the file after we opened it:
    // the lock is good only when the name still leads to this file. A
    // file removed without POSIX semantics cannot be opened until its
    // last handle (this one) closes, which the next round does.
    std::optional<HandleInfo> named;
    if (dir != kNoHandle) {
      named = lookAt(win(dir), name, false);
    } else if (auto there = StatPath(name, false)) {
      named = HandleInfo{there->id, true, there->directory, false, there->size};
    }
    if (named && named->id == held.id) return f;
  }
}

std::expected<File, Error> File::OpenRead(const std::string& path) {
  auto handle = openAt(kNoHandle, path, path, OpenHow{GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE});
  if (!handle) return std::unexpected(handle.error());
  return File(native(*handle), path);
}

std::expected<File, Error> File::OpenReadStoppable(const std::string& path, std::stop_token) {
  // Windows has no FIFO among its files: whatever the path names is read
  // as OpenRead's file would be.
  return OpenRead(path);
}

std::expected<File, Error> File::OpenStdout() {
  static const std::string kName = "standard output";
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    return std::unexpected(winError("open", kName, ERROR_INVALID_HANDLE));
  }
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), out, ::GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(lastError("open", kName));
  }
  return File(native(dup), kName);
}

std::expected<File, Error> File::Create(const std::string& path) {
  std::wstring wide;
  if (!toWide(path, &wide)) return std::unexpected(winError("open", path, ERROR_NO_UNICODE_TRANSLATION));
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastError("open", path));
  return File(native(h), path);
}

void File::Close() {
  if (handle_ != kNoHandle) ::CloseHandle(win(handle_));
  handle_ = kNoHandle;
}

Error File::CloseChecked() {
  if (handle_ == kNoHandle) return Error();
  const BOOL ok = ::CloseHandle(win(handle_));
  handle_ = kNoHandle;
  if (!ok) return lastError("close", path_);
  return Error();
}

std::expected<File, Error> File::Duplicate() const {
  HANDLE dup = nullptr;
  if (closed(handle_)) return std::unexpected(winError("duplicate", path_, ERROR_INVALID_HANDLE));
  if (!::DuplicateHandle(::GetCurrentProcess(), win(handle_), ::GetCurrentProcess(), &dup, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(lastError("duplicate", path_));
  }
  return File(native(dup), path_);
}

std::expected<FileId, Error> File::Id() const {
  if (closed(handle_)) return std::unexpected(winError("stat", path_, ERROR_INVALID_HANDLE));
  auto info = infoOf(win(handle_), path_);
  if (!info) return std::unexpected(info.error());
  return info->id;
}

std::optional<FileId> IdOfHandle(NativeHandle handle) {
  if (closed(handle) || handle == 0) return std::nullopt;
  auto info = infoOf(win(handle), "");
  if (!info || !info->disk) return std::nullopt;
  return info->id;
}

std::expected<uint64_t, Error> File::Size() const {
  LARGE_INTEGER size{};
  if (closed(handle_)) return std::unexpected(winError("stat", path_, ERROR_INVALID_HANDLE));
  if (!::GetFileSizeEx(win(handle_), &size)) return std::unexpected(lastError("stat", path_));
  return static_cast<uint64_t>(size.QuadPart);
}

ReadResult File::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (closed(handle_)) return {0, false, winError("read", path_, ERROR_INVALID_HANDLE)};
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(p.size(), 1u << 30));
  if (!::ReadFile(win(handle_), p.data(), want, &n, nullptr)) {
    const DWORD code = ::GetLastError();
    // A pipe whose writers are all gone ends as a file does.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {0, true, Error()};
    return {0, false, winError("read", path_, code)};
  }
  if (n == 0) return {0, true, Error()};
  return {static_cast<size_t>(n), false, Error()};
}

namespace {

// Writes all of `p` through `handle`, adding to `written`; the code of a
// failure, 0 when all went out.
DWORD writeRun(HANDLE handle, std::span<const uint8_t> p, size_t* done, uint64_t* written) {
  *done = 0;
  if (closed(native(handle))) return ERROR_INVALID_HANDLE;
  while (*done < p.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(p.size() - *done, 1u << 30));
    if (!::WriteFile(handle, p.data() + *done, want, &n, nullptr)) return ::GetLastError();
    *done += n;
    *written += n;
  }
  return 0;
}

bool brokenPipe(DWORD code) { return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE; }

}  // namespace

WriteResult File::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  const DWORD code = writeRun(win(handle_), p, &done, &written_);
  if (code != 0) {
    return {static_cast<int64_t>(done),
            writeError(winError("write", path_, code), brokenPipe(code), p.size() - done)};
  }
  return {static_cast<int64_t>(done), Error()};
}

Error File::WriteAll(std::span<const std::span<const uint8_t>> parts) {
  // A synchronous handle has no gathering write: small parts go out
  // together from a buffer of bounded size, large ones as they are.
  constexpr size_t kGather = 64 * 1024;
  uint64_t left = 0;
  for (const auto& part : parts) left += part.size();
  std::vector<uint8_t> pending;
  auto flush = [&](std::span<const uint8_t> run) -> Error {
    size_t done = 0;
    const DWORD code = writeRun(win(handle_), run, &done, &written_);
    left -= done;
    if (code != 0) return writeError(winError("write", path_, code), brokenPipe(code), left);
    return Error();
  };
  for (const auto& part : parts) {
    if (pending.size() + part.size() <= kGather) {
      pending.insert(pending.end(), part.begin(), part.end());
      continue;
    }
    if (Error err = flush(pending)) return err;
    pending.clear();
    if (part.size() >= kGather) {
      if (Error err = flush(part)) return err;
    } else {
      pending.assign(part.begin(), part.end());
    }
  }
  return pending.empty() ? Error() : flush(pending);
}

Error File::WriteTo(Sink& sink) { return Source::WriteTo(sink); }

Error File::ReadAt(std::span<uint8_t> p, int64_t offset) {
  HANDLE h = win(handle_);
  const DWORD code = atOffset(h, p.size(), offset,
                              [&](size_t done, DWORD want, DWORD* n, OVERLAPPED* at) {
                                return ::ReadFile(h, p.data() + done, want, n, at);
                              });
  if (code == ERROR_HANDLE_EOF) return Error::New("read " + Printable(path_) + ": unexpected EOF");
  if (code != 0) return winError("read", path_, code);
  return Error();
}

Error File::WriteAt(std::span<const uint8_t> p, int64_t offset) {
  HANDLE h = win(handle_);
  const DWORD code = atOffset(h, p.size(), offset,
                              [&](size_t done, DWORD want, DWORD* n, OVERLAPPED* at) {
                                return ::WriteFile(h, p.data() + done, want, n, at);
                              });
  if (code != 0) return winError("write", path_, code);
  written_ = std::max<uint64_t>(written_, static_cast<uint64_t>(offset) + p.size());
  return Error();
}

Error File::CopyRangeTo(File& out, int64_t offset, int64_t length) {
  return copyRangeBuffered(out, offset, length);
}

Error File::Truncate(int64_t length) {
  if (closed(handle_)) return winError("truncate", path_, ERROR_INVALID_HANDLE);
  return setLength(win(handle_), static_cast<uint64_t>(length), path_);
}

namespace {

// The access a Dir's handle is opened with: enough to list it and to be
// the root of the opens in it.
constexpr ACCESS_MASK kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

}  // namespace

std::expected<Dir, Error> Dir::Open(const std::string& path) {
  const std::string shownPath = path.empty() ? "." : path;
  auto handle = openAt(kNoHandle, shownPath, shownPath, OpenHow{kDirAccess | SYNCHRONIZE, FILE_OPEN, 0});
  if (!handle) return std::unexpected(handle.error());
  Dir dir(native(*handle), path);
  auto info = infoOf(*handle, shownPath);
  if (!info) return std::unexpected(info.error());
  if (!info->directory) return std::unexpected(ErrnoError("open", shownPath, ENOTDIR));
  return dir;
}

std::expected<Dir, Error> Dir::MakeOwn(const std::string& path) {
  const std::string parentPath = DirName(path);
  const std::string name = BaseName(path);
  auto parent = Open(parentPath == "." ? "" : parentPath);
  if (!parent) return std::unexpected(parent.error());
  std::wstring wide;
  if (!toWide(name, &wide)) return std::unexpected(winError("mkdir", path, ERROR_NO_UNICODE_TRANSLATION));
  HANDLE handle = nullptr;
  const DWORD code = openInDir(win(parent->handle_), wide,
                               OpenHow{kDirAccess, FILE_OPEN_IF, FILE_DIRECTORY_FILE | kNoFollow},
                               &handle);
  if (code != 0) {
    // What is there tells a file from another failure.
    auto there = lookAt(win(parent->handle_), name, false);
    if (there && there->link) return std::unexpected(Error::New(path + " is a symbolic link"));
    if (there && !there->directory) {
      return std::unexpected(Error::New(path + " is not a directory"));
    }
    return std::unexpected(winError("mkdir", path, code));
  }
  Dir dir(native(handle), path);
  auto info = infoOf(handle, path);
  if (!info) return std::unexpected(info.error());
  if (info->link) return std::unexpected(Error::New(path + " is a symbolic link"));
  return dir;
}

void Dir::close() {
  if (handle_ != kNoHandle) ::CloseHandle(win(handle_));
  handle_ = kNoHandle;
}

Error Dir::Remove(const std::string& name) const {
  auto handle = openAt(handle_, name, shown(name),
                       OpenHow{DELETE, FILE_OPEN, kNoFollow | FILE_NON_DIRECTORY_FILE}, "remove");
  if (!handle) return handle.error();
  const DWORD code = markDeleted(*handle);
  ::CloseHandle(*handle);
  if (code != 0) return winError("remove", shown(name), code);
  return Error();
}

Error Dir::Rename(const std::string& from, const std::string& to) const {
  std::wstring wideFrom, wideTo;
  DWORD code = 0;
  HANDLE handle = nullptr;
  if (!toWide(from, &wideFrom) || !toWide(to, &wideTo)) {
    code = ERROR_NO_UNICODE_TRANSLATION;
  } else {
    code = openInDir(win(handle_), wideFrom, OpenHow{DELETE, FILE_OPEN, kNoFollow}, &handle);
  }
  if (code == 0) {
    code = renameHandle(handle, win(handle_), wideTo);
    ::CloseHandle(handle);
  }
  // A system that takes no directory for the new name (Wine refuses one)
  // renames by the paths the directory was opened by: as safe as a
  // rename by path is.
  if (code == ERROR_INVALID_PARAMETER && !::MoveFileExW(FsPath(shown(from)).c_str(),
                                                        FsPath(shown(to)).c_str(),
                                                        MOVEFILE_REPLACE_EXISTING)) {
    code = ::GetLastError();
  } else if (code == ERROR_INVALID_PARAMETER) {
    code = 0;
  }
  if (code != 0) return Error::New("rename " + shown(from) + " " + shown(to) + ": " + describe(code));
  return Error();
}

std::optional<PathInfo> Dir::Stat(const std::string& name, bool follow) const {
  auto info = lookAt(win(handle_), name, follow);
  if (!info) return std::nullopt;
  return pathInfoOf(*info);
}

std::expected<FileId, Error> Dir::Id() const {
  auto info = infoOf(win(handle_), path_.empty() ? "." : path_);
  if (!info) return std::unexpected(info.error());
  return info->id;
}

Error RemoveFile(const std::string& path) {
  // A link is removed itself, as unlink(2) does; a directory is not.
  auto handle = openAt(kNoHandle, path, path,
                       OpenHow{DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, kNoFollow}, "remove");
  if (!handle) return handle.error();
  auto info = infoOf(*handle, path);
  if (info && info->directory && !info->link) {
    ::CloseHandle(*handle);
    return ErrnoError("remove", path, EISDIR);
  }
  const DWORD code = markDeleted(*handle);
  ::CloseHandle(*handle);
  if (code != 0) return winError("remove", path, code);
  return Error();
}

Error RenameFile(const std::string& from, const std::string& to) {
  std::wstring wideFrom, wideTo;
  DWORD code = 0;
  if (!toWide(from, &wideFrom) || !toWide(to, &wideTo)) {
    code = ERROR_NO_UNICODE_TRANSLATION;
  } else if (!::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    code = ::GetLastError();
  }
  if (code != 0) return Error::New("rename " + from + " " + to + ": " + describe(code));
  return Error();
}

std::optional<PathInfo> StatPath(const std::string& path, bool follow) {
  auto handle = openAt(kNoHandle, path, path,
                       OpenHow{FILE_READ_ATTRIBUTES, FILE_OPEN, follow ? 0 : kNoFollow});
  if (!handle) return std::nullopt;
  auto info = infoOf(*handle, path);
  ::CloseHandle(*handle);
  if (!info) return std::nullopt;
  return pathInfoOf(*info);
}

Error MakeDirectories(const std::string& dir) {
  if (dir.empty()) return Error();
  size_t i = PathRootLength(dir);
  while (i <= dir.size()) {
    size_t j = i;
    while (j < dir.size() && !IsPathSeparator(dir[j])) ++j;
    const std::string path = dir.substr(0, j);
    const std::string part = dir.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == "." || part == "..") continue;
    std::wstring wide;
    if (!toWide(path, &wide)) return winError("mkdir", path, ERROR_NO_UNICODE_TRANSLATION);
    if (::CreateDirectoryW(wide.c_str(), nullptr)) continue;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS) continue;
    return winError("mkdir", path, code);
  }
  auto info = StatPath(dir);
  if (!info) return winError("stat", dir, ERROR_PATH_NOT_FOUND);
  if (!info->directory) return Error::New("mkdir " + dir + ": not a directory");
  return Error();
}

bool DirectoryWritable(const std::string& dir) {
  // The right to add a file, as the directory's security grants it: an
  // open that asks for it is refused otherwise.
  auto handle = openAt(kNoHandle, dir.empty() ? "." : dir, dir,
                       OpenHow{FILE_ADD_FILE, FILE_OPEN, FILE_DIRECTORY_FILE});
  if (!handle) return false;
  ::CloseHandle(*handle);
  return true;
}

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

char PathSeparator() { return '\\'; }

size_t PathRootLength(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 2 && letter(path[0]) && path[1] == ':') {
    return path.size() >= 3 && IsPathSeparator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    // "\\server\share\": both names belong to the root.
    size_t i = 2;
    for (int names = 0; names < 2 && i < path.size(); ++names) {
      while (i < path.size() && !IsPathSeparator(path[i])) ++i;
      if (i < path.size()) ++i;
    }
    return i;
  }
  return !path.empty() && IsPathSeparator(path[0]) ? 1 : 0;
}

}  // namespace hlsfetch
