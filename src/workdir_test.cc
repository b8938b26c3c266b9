/*
 * Checks the file names WorkDir builds from a kind and an id, first as plain text, then by
 * creating, opening and removing real files in a temporary directory.
 */
#include "workdir.h"

#include <cstdint>
#include <span>
#include <string>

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
    // Segment ids come out as signed 64-bit numbers: 1 << 63 gives -9223372036854775808 and
    // UINT64_MAX gives -1.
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
    EXPECT_EQ(WorkDir(c.tmpDir).Path(TempKind::kSegment, c.id), c.want)
        << c.tmpDir << " " << c.id;
  }
}


// A map's file has a name no segment's file can have.
TEST(WorkDirTest, MapPath) {
  EXPECT_EQ(WorkDir("").Path(TempKind::kMap, 0), "map-0.tmp");
  EXPECT_EQ(WorkDir("parts/").Path(TempKind::kMap, 12), "parts/map-12.tmp");
  // Map ids stay unsigned, so UINT64_MAX keeps all its digits here.
  EXPECT_EQ(WorkDir("parts").Path(TempKind::kMap, UINT64_MAX), "parts/map-18446744073709551615.tmp");
}

TEST(WorkDirTest, CreateOpenRemove) {
  TempDir tmp;
  WorkDir dir(tmp.path());
  // Longer than the three bytes written below, so leftover bytes would show if Create kept the old
  // content.
  WriteFile(tmp.Join("7.tmp"), "old content");
  auto f = dir.Create(TempKind::kSegment, 7);
  // Stops the test on failure, since the next lines dereference f.
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_FALSE(f->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("new"), 3)).err);
  f->Close();
  EXPECT_EQ(ReadFile(tmp.Join("7.tmp")), "new");  // truncated first
  EXPECT_TRUE(dir.Open(TempKind::kSegment, 7).has_value());
  // The returned error tests false on success.
  EXPECT_FALSE(dir.Remove(TempKind::kSegment, 7));
  EXPECT_FALSE(FileExists(tmp.Join("7.tmp")));
  auto missing = dir.Open(TempKind::kMap, 3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + tmp.path() + "/map-3.tmp: No such file or directory");
}

}  // namespace
}  // namespace hlsfetch
