// The temporary directory's checks that hold on POSIX alone: symbolic
// links, FIFOs, '/' as the one separator in the names it makes.

#include "store/workdir.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(WorkDirTest, Path) {
  static const struct {
    const char* tmpDir;
    uint64_t id;
    const char* want;
  } cases[] = {
      {"", 0, "0.tmp"},
      {"", 1052, "1052.tmp"},
      {"", uint64_t{1} << 63, "-9223372036854775808.tmp"},
      {"", UINT64_MAX, "-1.tmp"},
      {"parts", 7, "parts/7.tmp"},
      {"parts/", 7, "parts/7.tmp"},
      {"a//b/../c", 9, "a/c/9.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkDir(c.tmpDir).Path(JobKind::kSegment, c.id), c.want)
        << c.tmpDir << " " << c.id;
  }
}

// A map's file has a name no segment's file can have.
TEST(WorkDirTest, MapPath) {
  EXPECT_EQ(WorkDir("").Path(JobKind::kMap, 0), "map-0.tmp");
  EXPECT_EQ(WorkDir("parts/").Path(JobKind::kMap, 12), "parts/map-12.tmp");
  EXPECT_EQ(WorkDir("parts").Path(JobKind::kMap, UINT64_MAX), "parts/map-18446744073709551615.tmp");
}

// What others may plant at a temporary file's name in a shared directory is
// refused at once: the run neither follows a link nor blocks on a FIFO.
TEST(WorkDirTest, CreateRefusesLinksAndFifos) {
  TempDir tmp;
  WorkDir dir(tmp.path());
  WriteFile(tmp.Join("victim"), "victim");
  std::filesystem::create_symlink(tmp.Join("victim"), tmp.Join("5.tmp"));
  ASSERT_EQ(::mkfifo(tmp.Join("6.tmp").c_str(), 0600), 0);
  std::filesystem::create_directory(tmp.Join("map-0.tmp"));
  static const struct {
    JobKind kind;
    uint64_t id;
    const char* why;
  } cases[] = {
      {JobKind::kSegment, 5, "is a symbolic link, not followed"},
      {JobKind::kSegment, 6, "not a regular file"},
      {JobKind::kMap, 0, "Is a directory"},
  };
  for (const auto& c : cases) {
    auto f = dir.Create(c.kind, c.id);
    ASSERT_FALSE(f.has_value()) << c.id;
    EXPECT_EQ(f.error().message(), "open " + dir.Path(c.kind, c.id) + ": " + c.why);
    auto g = dir.Open(c.kind, c.id);
    ASSERT_FALSE(g.has_value()) << c.id;
  }
  EXPECT_EQ(ReadFile(tmp.Join("victim")), "victim");
}

// One run at a time per directory; the lock goes with its holder.
TEST(WorkDirTest, Lock) {
  TempDir tmp;
  {
    WorkDir first(tmp.path());
    ASSERT_FALSE(first.Lock());
    WorkDir second(tmp.path() + "/");
    Error err = second.Lock();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrLocked));
    EXPECT_EQ(err.message(), "temporary directory " + tmp.path() +
                                 "/ is in use by another run; choose another with -t");
    first.Unlock();
    EXPECT_FALSE(FileExists(tmp.Join(kLockName)));
    EXPECT_FALSE(second.Lock());
  }
  // The holder's end (here: the object's) lets it go, even without Unlock.
  WorkDir third(tmp.path());
  EXPECT_FALSE(third.Lock());
}

// A run that joins into an output has its own directory below -t, named
// for the output's absolute path; -resume goes on in -t itself when an
// earlier run left its journal there and none is in the run's own.
TEST(WorkDirTest, RunTempDir) {
  TempDir tmp;
  const std::string out = tmp.Join("show.ts");
  const std::string own = JoinPath(tmp.Join("t"), RunDirName(out));
  EXPECT_EQ(RunTempDir(tmp.Join("t"), out, false), own);
  // A relative output counts as the path it names.
  EXPECT_EQ(RunTempDir("", "show.ts", false),
            RunDirName((std::filesystem::current_path() / "show.ts").string()));
  EXPECT_EQ(RunTempDir("t", "-", true), "t/.hlsfetch-stdout");
  std::filesystem::create_directories(own);
  WriteFile(tmp.Join("t/.hlsfetch.journal"), "");
  EXPECT_EQ(RunTempDir(tmp.Join("t"), out, false), own);
  EXPECT_EQ(RunTempDir(tmp.Join("t"), out, true), tmp.Join("t"));
  WriteFile(own + "/.hlsfetch.journal", "");
  EXPECT_EQ(RunTempDir(tmp.Join("t"), out, true), own);
}

TEST(WorkDirTest, CreateOpenRemove) {
  TempDir tmp;
  WorkDir dir(tmp.path());
  WriteFile(tmp.Join("7.tmp"), "old content");
  auto f = dir.Create(JobKind::kSegment, 7);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_FALSE(f->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("new"), 3)).err);
  f->Close();
  EXPECT_EQ(ReadFile(tmp.Join("7.tmp")), "new");  // truncated first
  EXPECT_TRUE(dir.Open(JobKind::kSegment, 7).has_value());
  EXPECT_FALSE(dir.Remove(JobKind::kSegment, 7));
  EXPECT_FALSE(FileExists(tmp.Join("7.tmp")));
  auto missing = dir.Open(JobKind::kMap, 3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + tmp.path() + "/map-3.tmp: No such file or directory");
}

// A file an earlier run stored is taken over only when it is whole (the
// size the journal gave) and a regular file of its own; once taken, it is
// the one Open accepts, as if this run had stored it.
TEST(WorkDirTest, Adopt) {
  TempDir tmp;
  WorkDir dir(tmp.path());
  WriteFile(tmp.Join("1.tmp"), "12345");
  WriteFile(tmp.Join("map-0.tmp"), "init");
  WriteFile(tmp.Join("elsewhere"), "12345");
  std::filesystem::create_symlink(tmp.Join("elsewhere"), tmp.Join("3.tmp"));
  static const struct {
    JobKind kind;
    uint64_t id;
    uint64_t size;
    std::string want;  // "" when taken over
  } cases[] = {
      {JobKind::kSegment, 1, 5, ""},
      {JobKind::kMap, 0, 4, ""},
      {JobKind::kSegment, 1, 6, tmp.Join("1.tmp") + " holds 5 bytes, not 6"},
      {JobKind::kSegment, 1, 4, tmp.Join("1.tmp") + " holds 5 bytes, not 4"},
      {JobKind::kSegment, 2, 0, "open " + tmp.Join("2.tmp") + ": No such file or directory"},
      {JobKind::kSegment, 3, 5, "open " + tmp.Join("3.tmp") + ": is a symbolic link, not followed"},
      {JobKind::kMap, 1, 4, "open " + tmp.Join("map-1.tmp") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Error err = dir.Adopt(c.kind, c.id, c.size);
    EXPECT_EQ(err.message(), c.want) << dir.Path(c.kind, c.id) << " " << c.size;
    if (err) {
      EXPECT_EQ(err.kind(), ErrorKind::kStore);
    }
  }
  EXPECT_TRUE(dir.Open(JobKind::kSegment, 1).has_value());
  // Replaced after it was taken over: no longer the file the run knows.
  WriteFile(tmp.Join("other"), "other");
  std::filesystem::rename(tmp.Join("other"), tmp.Join("1.tmp"));
  EXPECT_FALSE(dir.Open(JobKind::kSegment, 1).has_value());
}

// A file the run made by name must still be that file when it is read
// back: one put in its place is refused.
TEST(WorkDirTest, NamedFileReplacedIsRefused) {
  TempDir d;
  WorkDir dir(d.path());
  ASSERT_FALSE(dir.Prepare());
  auto made = dir.CreateNamed("joined.ts.part");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(dir.OpenNamed("joined.ts.part").has_value());
  // (The run's file stays open, so that its inode is not the new one's.)
  WriteFile(d.Join("planted"), "planted");
  std::filesystem::rename(d.Join("planted"), d.Join("joined.ts.part"));
  auto opened = dir.OpenNamed("joined.ts.part");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "open " + d.Join("joined.ts.part") + ": not the file this run stored there");
}

// A directory the run names itself below -t is never reached through a
// link: the link's target keeps its files.
TEST(WorkDirTest, PrepareOwnRefusesALink) {
  TempDir d;
  std::filesystem::create_directory(d.Join("elsewhere"));
  WriteFile(d.Join("elsewhere/3.tmp"), "theirs");
  std::filesystem::create_directory_symlink("elsewhere", d.Join("audio"));
  WriteFile(d.Join("file"), "");
  static const struct {
    const char* name;
    const char* want;  // "" for success
  } cases[] = {
      {"audio", " is a symbolic link"},
      {"file", " is not a directory"},
      {"new/audio", ""},
      {"elsewhere", ""},
  };
  for (const auto& c : cases) {
    WorkDir dir(d.Join(c.name));
    Error err = dir.PrepareOwn();
    const std::string want = *c.want ? "temporary directory " + d.Join(c.name) + c.want : "";
    EXPECT_EQ(err.message(), want) << c.name;
    if (!*c.want) {
      EXPECT_TRUE(std::filesystem::is_directory(d.Join(c.name))) << c.name;
    }
  }
  EXPECT_EQ(ReadFile(d.Join("elsewhere/3.tmp")), "theirs");
}

// Once prepared, the directory is reached through what was opened, never
// by its name again: a symbolic link swapped in for it later leads to a
// directory whose files the run neither writes, reads, renames nor
// removes, whether the run named the directory itself or the user did.
TEST(WorkDirTest, ALinkSwappedInAfterPrepareIsNotFollowed) {
  auto write = [](File& f, std::string_view text) {
    return f.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).err;
  };
  for (bool own : {true, false}) {
    TempDir d;
    const std::string path = d.Join("audio");
    std::filesystem::create_directory(d.Join("elsewhere"));
    for (const char* name :
         {"1.tmp", "2.tmp", ".hlsfetch.journal", ".hlsfetch.lock", "joined.ts.part"}) {
      WriteFile(d.Join("elsewhere/") + name, "theirs");
    }
    WorkDir dir(path);
    ASSERT_FALSE(own ? dir.PrepareOwn() : dir.Prepare()) << own;
    auto one = dir.Create(JobKind::kSegment, 1);
    ASSERT_TRUE(one.has_value()) << one.error().message();
    ASSERT_FALSE(write(*one, "mine"));

    std::filesystem::rename(path, d.Join("moved"));
    std::filesystem::create_directory_symlink("elsewhere", path);

    ASSERT_FALSE(dir.Lock()) << own;
    auto two = dir.Create(JobKind::kSegment, 2);
    ASSERT_TRUE(two.has_value()) << two.error().message();
    ASSERT_FALSE(write(*two, "two"));
    uint64_t size = 0;
    EXPECT_TRUE(dir.Open(JobKind::kSegment, 1, &size).has_value()) << own;
    EXPECT_EQ(size, 4u) << own;
    EXPECT_FALSE(dir.Adopt(JobKind::kSegment, 2, 3)) << own;
    auto journal = dir.CreateJournal();
    ASSERT_TRUE(journal.has_value()) << journal.error().message();
    ASSERT_FALSE(write(*journal, "j"));
    EXPECT_FALSE(dir.ReplaceJournal()) << own;
    auto read = dir.OpenJournal();
    ASSERT_TRUE(read.has_value() && read->has_value()) << own;
    EXPECT_FALSE(dir.Remove(JobKind::kSegment, 1)) << own;
    EXPECT_FALSE(dir.Owns(path + "/2.tmp")) << own;  // that name is not the run's file now
    // The run's other files, by name: a rendition's stored part.
    auto part = dir.CreateNamed("joined.ts.part");
    ASSERT_TRUE(part.has_value()) << part.error().message();
    ASSERT_FALSE(write(*part, "part"));
    part->Close();
    auto cont = dir.ContinueNamed("joined.ts.part", 2);
    ASSERT_TRUE(cont.has_value()) << cont.error().message();
    ASSERT_FALSE(write(*cont, "rt!"));
    EXPECT_TRUE(dir.OpenNamed("joined.ts.part", &size).has_value()) << own;
    EXPECT_EQ(size, 5u) << own;
    EXPECT_EQ(ReadFile(d.Join("moved/joined.ts.part")), "part!") << own;
    EXPECT_FALSE(dir.RemoveNamed("joined.ts.part")) << own;
    dir.Unlock();

    for (const char* name :
         {"1.tmp", "2.tmp", ".hlsfetch.journal", ".hlsfetch.lock", "joined.ts.part"}) {
      EXPECT_EQ(ReadFile(d.Join("elsewhere/") + name), "theirs") << own << " " << name;
    }
    EXPECT_EQ(testing_support::DirEntries(d.Join("elsewhere")).size(), 5u) << own;
    EXPECT_EQ(testing_support::DirEntries(d.Join("moved")),
              (std::vector<std::string>{".hlsfetch.journal", "2.tmp"}))
        << own;
    EXPECT_EQ(ReadFile(d.Join("moved/2.tmp")), "two") << own;
  }
}

}  // namespace
}  // namespace hlsfetch
