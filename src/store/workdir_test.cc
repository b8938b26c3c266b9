#include "store/workdir.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A local source that is its own temporary file is not truncated.
TEST(WorkDirTest, CreateRefusesTheSourceItself) {
  TempDir tmp;
  WorkDir dir(tmp.path());
  WriteFile(tmp.Join("3.tmp"), "the source");
  auto src = File::OpenRead(tmp.Join("3.tmp"));
  ASSERT_TRUE(src.has_value());
  auto f = dir.Create(JobKind::kSegment, 3, *src->Id());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(),
            "open " + tmp.Join("3.tmp") + ": is the source itself, which would be truncated");
  EXPECT_EQ(ReadFile(tmp.Join("3.tmp")), "the source");
}

TEST(WorkDirTest, PrepareMakesMissingDirectories) {
  TempDir tmp;
  EXPECT_FALSE(WorkDir(tmp.Join("a/b/c")).Prepare());
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("a/b/c")));
  WriteFile(tmp.Join("file"), "");
  EXPECT_EQ(WorkDir(tmp.Join("file")).Prepare().message(),
            "temporary directory " + tmp.Join("file") + ": mkdir " + tmp.Join("file") +
                ": not a directory");
  EXPECT_FALSE(WorkDir("").Prepare());
}

// The names an output must not take.
TEST(WorkDirTest, Owns) {
  TempDir tmp;
  WorkDir dir(tmp.path());
  for (const char* name : {"5.tmp", "-1.tmp", "map-3.tmp", ".hlsfetch.lock", ".hlsfetch.journal",
                           ".hlsfetch.journal.new"}) {
    EXPECT_TRUE(dir.Owns(tmp.Join(name))) << name;
    EXPECT_TRUE(dir.Owns(tmp.path() + "/./" + name)) << name;
  }
  for (const char* name : {"out.ts", "5.tmp.part", "map-.tmp", "x5.tmp", "5.ts"}) {
    EXPECT_FALSE(dir.Owns(tmp.Join(name))) << name;
  }
  EXPECT_FALSE(dir.Owns(tmp.Join("sub/5.tmp")));
}

// Whatever the ids (a run of sequence numbers with holes, ids before it
// or far past it, the largest one, maps), each file Create made is known:
// one replaced behind the run's back does not open.
TEST(WorkDirTest, KnowsEveryFileItMade) {
  TempDir tmp;
  WorkDir dir(tmp.path());
  const struct {
    JobKind kind;
    uint64_t id;
  } made[] = {
      {JobKind::kSegment, 1000}, {JobKind::kSegment, 1001}, {JobKind::kSegment, 1003},
      {JobKind::kSegment, 5},    {JobKind::kSegment, 1000000}, {JobKind::kSegment, UINT64_MAX},
      {JobKind::kMap, 0},        {JobKind::kMap, 1},
  };
  for (const auto& m : made) {
    auto f = dir.Create(m.kind, m.id);
    ASSERT_TRUE(f.has_value()) << m.id << ": " << f.error().message();
  }
  for (const auto& m : made) {
    const std::string path = dir.Path(m.kind, m.id);
    EXPECT_TRUE(dir.Open(m.kind, m.id).has_value()) << path;
    WriteFile(tmp.Join("other"), "other");
    std::filesystem::rename(tmp.Join("other"), path);
    auto opened = dir.Open(m.kind, m.id);
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_EQ(opened.error().message(), "open " + path + ": not the file this run stored there");
  }
  // A removed file is forgotten: whatever is there later is not this run's.
  EXPECT_FALSE(dir.Remove(JobKind::kSegment, 1001));
  auto again = dir.Create(JobKind::kSegment, 1001);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(dir.Open(JobKind::kSegment, 1001).has_value());
}

}  // namespace
}  // namespace hlsfetch
