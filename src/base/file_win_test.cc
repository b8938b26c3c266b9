// The file layer's behaviour on Windows: UTF-8 names that are not ASCII,
// locks, renames over existing files, directories opened once, paths with
// drive letters and backslashes.

#include "base/file.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/string_sink.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::Bytes;
using testing_support::DirEntries;
using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string Contents(File& f) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    ReadResult r = f.Read(buf);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.eof || !r.err.ok()) return out;
  }
}

// The name as the system holds it, in UTF-16: what a conversion in the
// ANSI code page would have mangled.
bool SystemHas(const std::string& dir, const std::wstring& name) {
  for (const auto& e : std::filesystem::directory_iterator(FsPath(dir))) {
    if (e.path().filename().wstring() == name) return true;
  }
  return false;
}

// Names outside ASCII and outside any one code page (Cyrillic, German,
// Japanese, an emoji past the basic plane) through every call that takes a
// name: the directory's, and those of whole paths.
TEST(FileWinTest, NonAsciiNamesRoundTrip) {
  TempDir tmp;
  const std::string dirName = "каталог-ß";
  const std::string root = JoinPath(tmp.path(), dirName);
  ASSERT_TRUE(MakeDirectories(JoinPath(root, "日本")).ok());
  EXPECT_TRUE(SystemHas(tmp.path(), L"каталог-ß"));
  EXPECT_TRUE(SystemHas(root, L"日本"));

  auto dir = Dir::Open(root);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const std::string first = "файл-é.ts";
  const std::string second = "zweite-\xF0\x9F\x8E\xAC.ts";  // U+1F3AC
  {
    auto f = dir->CreateRegular(first);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->path(), JoinPath(root, first));
    ASSERT_TRUE(f->Write(Bytes("new")).err.ok());
    auto g = dir->CreateRegular(second);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    ASSERT_TRUE(g->Write(Bytes("old, to be replaced")).err.ok());
  }
  EXPECT_TRUE(SystemHas(root, L"файл-é.ts"));
  EXPECT_TRUE(SystemHas(root, L"zweite-\U0001F3AC.ts"));
  uint64_t size = 0;
  auto back = dir->OpenRegular(first, nullptr, &size);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(Contents(*back), "new");
  back->Close();

  // Over the existing one, in the directory, then by path.
  ASSERT_TRUE(dir->Rename(first, second).ok());
  EXPECT_FALSE(dir->Stat(first).has_value());
  EXPECT_EQ(ReadFile(JoinPath(root, second)), "new");
  const std::string third = JoinPath(JoinPath(root, "日本"), "третий.ts");
  WriteFile(third, "third");
  ASSERT_TRUE(RenameFile(JoinPath(root, second), third).ok());
  EXPECT_EQ(ReadFile(third), "new");
  auto info = StatPath(third);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 3u);

  ASSERT_TRUE(RemoveFile(third).ok());
  EXPECT_FALSE(StatPath(third).has_value());
  auto made = dir->CreateRegular(first);
  ASSERT_TRUE(made.has_value());
  made->Close();
  ASSERT_TRUE(dir->Remove(first).ok());
  EXPECT_EQ(DirEntries(root), std::vector<std::string>{"日本"});
  EXPECT_EQ(dir->Remove(first).message(),
            "remove " + JoinPath(root, first) + ": No such file or directory");
}

// A lock is its File's: a second try fails at once while it is open, and
// succeeds once it is closed. The part file it locks is written through
// another handle all the while.
TEST(FileWinTest, LockHeldByOneHandle) {
  TempDir tmp;
  const std::string part = JoinPath(tmp.path(), "out.ts.part");
  auto held = File::Lock(part);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  auto second = File::Lock(part);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrLocked)) << second.error().message();

  auto data = File::ContinueRegular(part, 0);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  ASSERT_TRUE(data->Write(Bytes("media bytes")).err.ok());
  uint8_t buf[5];
  ASSERT_TRUE(data->ReadAt(buf, 6).ok());
  EXPECT_EQ(std::string(buf, buf + 5), "bytes");
  data->Close();

  auto dir = Dir::Open(tmp.path());
  ASSERT_TRUE(dir.has_value());
  auto viaDir = dir->Lock("out.ts.part");
  ASSERT_FALSE(viaDir.has_value());
  EXPECT_TRUE(viaDir.error().Is(ErrLocked));

  held->Close();
  auto after = dir->Lock("out.ts.part");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  // Removed while held, as a run's end does: the name is free once the
  // lock is let go (on Windows 10 at once; Wine keeps it until the close).
  ASSERT_TRUE(dir->Remove("out.ts.part").ok());
  after->Close();
  EXPECT_FALSE(FileExists(part));
  auto fresh = File::Lock(part);
  EXPECT_TRUE(fresh.has_value()) << fresh.error().message();
}

bool RunningOnWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A junction at `link` to the directory `target`; false when the system
// (or Wine) cannot make one.
bool MakeJunction(const std::string& link, const std::string& target) {
  std::error_code ec;
  std::filesystem::create_directory(FsPath(link), ec);
  if (ec) return false;
  HANDLE h = ::CreateFileW(FsPath(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(FsPath(target)).wstring();
  const std::wstring print;
  // REPARSE_DATA_BUFFER's mount point form, laid out by hand: the SDK
  // keeps the structure in a kernel header.
  std::vector<uint8_t> buf(8 + 8 + (substitute.size() + print.size() + 2) * 2, 0);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(buf.data() + at, &v, 2); };
  const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, static_cast<uint16_t>(buf.size() - 8));
  put16(8, 0);
  put16(10, static_cast<uint16_t>(substitute.size() * 2));
  put16(12, static_cast<uint16_t>((substitute.size() + 1) * 2));
  put16(14, 0);
  std::memcpy(buf.data() + 16, substitute.data(), substitute.size() * 2);
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                    static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr);
  ::CloseHandle(h);
  if (!ok) std::filesystem::remove(FsPath(link), ec);
  return ok;
}

// The directory opened first stays the one written into after its name is
// taken by another directory (`junction` false) or by a junction to
// elsewhere (skipped where no junction can be made).
void ExpectNotRedirected(bool junction) {
  TempDir tmp;
  const std::string path = JoinPath(tmp.path(), "work");
  const std::string elsewhere = JoinPath(tmp.path(), "elsewhere");
  const std::string moved = JoinPath(tmp.path(), "moved");
  ASSERT_TRUE(MakeDirectories(elsewhere).ok());
  ASSERT_TRUE(MakeDirectories(path).ok());
  auto dir = Dir::Open(path);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  auto id = dir->Id();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(RenameFile(path, moved).ok());
  if (junction) {
    if (!MakeJunction(path, elsewhere)) GTEST_SKIP() << "Wine makes no junction";
    auto through = StatPath(path, false);
    ASSERT_TRUE(through.has_value());
    EXPECT_FALSE(through->directory);  // the link itself
  } else {
    ASSERT_TRUE(MakeDirectories(path).ok());
  }
  auto f = dir->CreateRegular("1.tmp");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_TRUE(f->Write(Bytes("segment")).err.ok());
  f->Close();
  auto made = dir->CreateRegular("2.tmp");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  made->Close();
  EXPECT_EQ(ReadFile(JoinPath(moved, "1.tmp")), "segment");
  EXPECT_TRUE(DirEntries(path).empty());
  EXPECT_TRUE(DirEntries(elsewhere).empty());
  uint64_t size = 0;
  auto back = dir->OpenRegular("1.tmp", nullptr, &size);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(size, 7u);
  back->Close();
  // Wine removes a file when its last handle closes, by the path it was
  // opened by, not in the directory it is in.
  if (!RunningOnWine()) {
    ASSERT_TRUE(dir->Remove("2.tmp").ok());
    EXPECT_EQ(DirEntries(moved), std::vector<std::string>{"1.tmp"});
  }
  EXPECT_TRUE(dir->Stat("1.tmp").has_value());
  EXPECT_EQ(dir->Id().value(), *id);
  // A directory named for the run is not made through the junction.
  if (junction) {
    auto own = Dir::MakeOwn(path);
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().message(), path + " is a symbolic link");
  }
}

TEST(FileWinTest, OpenedDirectoryIsNotRedirectedByADirectory) { ExpectNotRedirected(false); }

TEST(FileWinTest, OpenedDirectoryIsNotRedirectedByAJunction) { ExpectNotRedirected(true); }

// Whether this system renames a file to a name looked up from a directory
// handle (FILE_RENAME_INFO.RootDirectory): Windows does, Wine refuses.
bool RenamesFromADirectoryHandle(const std::string& scratch) {
  const std::wstring dirPath = FsPath(scratch).wstring();
  const std::wstring from = dirPath + L"\\probe-a";
  HANDLE file = ::CreateFileW(from.c_str(), DELETE | GENERIC_WRITE, 7, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE dir = ::CreateFileW(dirPath.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE, 7, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const std::wstring to = L"probe-b";
  std::vector<uint8_t> buf(sizeof(FILE_RENAME_INFO) + to.size() * 2 + 2, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = dir;
  info->FileNameLength = static_cast<DWORD>(to.size() * 2);
  std::memcpy(info->FileName, to.data(), to.size() * 2);
  const bool ok = ::SetFileInformationByHandle(file, FileRenameInfo, info,
                                               static_cast<DWORD>(buf.size()));
  ::CloseHandle(file);
  ::CloseHandle(dir);
  std::error_code ec;
  std::filesystem::remove(FsPath(scratch) / "probe-a", ec);
  std::filesystem::remove(FsPath(scratch) / "probe-b", ec);
  return ok;
}

// A rename in a directory opened first stays in it after its name is
// taken by another directory.
TEST(FileWinTest, RenameInOpenedDirectoryIsNotRedirected) {
  TempDir tmp;
  if (!RenamesFromADirectoryHandle(tmp.path())) {
    GTEST_SKIP() << "this system renames by path only (Wine)";
  }
  const std::string path = JoinPath(tmp.path(), "work");
  const std::string moved = JoinPath(tmp.path(), "moved");
  ASSERT_TRUE(MakeDirectories(path).ok());
  auto dir = Dir::Open(path);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  WriteFile(JoinPath(path, "1.tmp"), "new");
  WriteFile(JoinPath(path, "2.tmp"), "old");
  ASSERT_TRUE(RenameFile(path, moved).ok());
  ASSERT_TRUE(MakeDirectories(path).ok());
  WriteFile(JoinPath(path, "1.tmp"), "planted");
  ASSERT_TRUE(dir->Rename("1.tmp", "2.tmp").ok());
  EXPECT_EQ(DirEntries(moved), std::vector<std::string>{"2.tmp"});
  EXPECT_EQ(ReadFile(JoinPath(moved, "2.tmp")), "new");
  EXPECT_EQ(DirEntries(path), std::vector<std::string>{"1.tmp"});
}

// A symbolic link planted at a name is refused, not followed, by every
// open that creates or opens a file of the run (skipped where no link can
// be made: Wine, or Windows without the right or developer mode).
TEST(FileWinTest, LinkAtTheNameIsNotFollowed) {
  TempDir tmp;
  const std::string victim = JoinPath(tmp.path(), "victim");
  const std::string link = JoinPath(tmp.path(), "5.tmp");
  WriteFile(victim, "victim");
  // Wine's call says it made the link and makes nothing.
  if (!::CreateSymbolicLinkW(FsPath(link).c_str(), FsPath(victim).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !FileExists(link)) {
    GTEST_SKIP() << "no symbolic link can be made here";
  }
  auto dir = Dir::Open(tmp.path());
  ASSERT_TRUE(dir.has_value());
  const std::string want = "open " + link + ": is a symbolic link, not followed";
  auto created = File::CreateRegular(link);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), want);
  auto inDir = dir->CreateRegular("5.tmp");
  ASSERT_FALSE(inDir.has_value());
  EXPECT_EQ(inDir.error().message(), want);
  EXPECT_FALSE(dir->OpenRegular("5.tmp").has_value());
  EXPECT_FALSE(File::Lock(link).has_value());
  EXPECT_EQ(ReadFile(victim), "victim");
  auto info = StatPath(link, false);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->regular);
  EXPECT_TRUE(StatPath(link, true)->regular);
}

// What two handles of one file, and of two files, say they are.
TEST(FileWinTest, FileIdIsVolumeAndIndex) {
  TempDir tmp;
  const std::string a = JoinPath(tmp.path(), "a");
  const std::string b = JoinPath(tmp.path(), "b");
  WriteFile(a, "a");
  WriteFile(b, "b");
  FileId idA{}, idB{};
  auto fa = File::OpenRegular(a, &idA);
  auto fb = File::OpenRegular(b, &idB);
  ASSERT_TRUE(fa && fb);
  EXPECT_NE(idA, idB);
  EXPECT_EQ(fa->Id().value(), idA);
  EXPECT_EQ(StatPath(a)->id, idA);
  auto dup = fa->Duplicate();
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->Id().value(), idA);
  // A handle opened elsewhere, as a standard handle is; a pipe is no file.
  HANDLE raw = ::CreateFileW(FsPath(a).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  EXPECT_EQ(IdOfHandle(reinterpret_cast<NativeHandle>(raw)), idA);
  ::CloseHandle(raw);
  HANDLE reader = nullptr, writer = nullptr;
  ASSERT_TRUE(::CreatePipe(&reader, &writer, nullptr, 0));
  EXPECT_EQ(IdOfHandle(reinterpret_cast<NativeHandle>(writer)), std::nullopt);
  ::CloseHandle(reader);
  ::CloseHandle(writer);
  EXPECT_EQ(IdOfHandle(kNoHandle), std::nullopt);
  const std::string c = JoinPath(tmp.path(), "c");
  if (::CreateHardLinkW(FsPath(c).c_str(), FsPath(a).c_str(), nullptr)) {
    EXPECT_EQ(StatPath(c)->id, idA);
  }
}

// A pipe's reader gone: the write fails as ErrBrokenPipe.
TEST(FileWinTest, WriteToClosedPipeIsBrokenPipe) {
  HANDLE reader = nullptr, writer = nullptr;
  ASSERT_TRUE(::CreatePipe(&reader, &writer, nullptr, 0));
  ::CloseHandle(reader);
  ::SetStdHandle(STD_OUTPUT_HANDLE, writer);
  auto out = File::OpenStdout();
  ::CloseHandle(writer);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  WriteResult w = out->Write(Bytes("media"));
  EXPECT_TRUE(w.err.Is(ErrBrokenPipe)) << w.err.message();
}

// Paths of Windows, read with both separators; the root stays whole.
TEST(FileWinTest, DriveLettersAndBackslashes) {
  static const struct {
    const char* path;
    const char* dir;
    const char* base;
    size_t root;
  } cases[] = {
      {"C:\\x\\y", "C:\\x", "y", 3},
      {"C:\\y", "C:\\", "y", 3},
      {"C:/x/y.ts", "C:/x", "y.ts", 3},
      {"D:\\a/b\\c.part", "D:\\a/b", "c.part", 3},
      {"C:\\", "C:\\", "", 3},
      {"\\x\\y", "\\x", "y", 1},
      {"\\\\server\\share\\x\\y", "\\\\server\\share\\x", "y", 15},
      {"x\\y", "x", "y", 0},
      {"y", ".", "y", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(PathRootLength(c.path), c.root) << c.path;
  }
  static const struct {
    const char* dir;
    const char* name;
    const char* want;
  } joins[] = {
      {"C:\\x", "1.tmp", "C:\\x\\1.tmp"},
      {"C:/x/", "1.tmp", "C:\\x\\1.tmp"},
      {"C:\\x\\..\\..", "1.tmp", "C:\\1.tmp"},
      {"C:\\a\\.\\b//c", "1.tmp", "C:\\a\\b\\c\\1.tmp"},
      {"a\\..\\..\\b", "1.tmp", "..\\b\\1.tmp"},
      {"\\\\server\\share\\x", "..\\1.tmp", "\\\\server\\share\\1.tmp"},
      {"", "1.tmp", "1.tmp"},
  };
  for (const auto& j : joins) {
    EXPECT_EQ(JoinPath(j.dir, j.name), j.want) << j.dir << " + " << j.name;
  }
}

}  // namespace
}  // namespace hlsfetch
