/*
 * Runs merge() over small hand-written files in a temporary directory and compares the exact bytes
 * of the output, the error text and the temporary files left behind. The fixture takes its paths
 * from a WorkDir on the same directory as the merge's, so the files lie where the join looks for
 * them. Contents that name their own segment or map let one string comparison show both order and
 * completeness.
 */
#include "merge.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::WriteFile;

class MergeTest : public testing_support::LogCaptureTest {
 protected:
  std::string segPath(uint64_t id) const {
    return WorkDir(dir_.path()).Path(TempKind::kSegment, id);
  }
  std::string mapPath(uint64_t n) const { return WorkDir(dir_.path()).Path(TempKind::kMap, n); }
};

TEST_F(MergeTest, JoinsInListOrderAndRemovesTempFiles) {
  const WorkDir tmp(dir_.path());
  const std::string output = dir_.Join("out.ts");
  WriteFile(output, "old content that must go");
  WriteFile(segPath(3), "three,");
  WriteFile(segPath(1), "one,");
  WriteFile(segPath(2), "");  // empty: adds nothing, still removed
  WriteFile(segPath(uint64_t{1} << 63), "big");

  // Neither ascending nor small: sorting would put 1 first, and 2^63 does not fit a signed 64-bit
  // number.
  std::vector<uint64_t> ids = {3, 1, 2, uint64_t{1} << 63};
  ASSERT_FALSE(merge(output, tmp, ids)) << "merge failed";
  EXPECT_EQ(ReadFile(output), "three,one,big");
  for (uint64_t id : ids) EXPECT_FALSE(FileExists(segPath(id))) << id;
  EXPECT_EQ(OutLines(), std::vector<std::string>{"merging..."});
}


TEST_F(MergeTest, OfNothingTruncatesOutput) {
  const WorkDir tmp(dir_.path());
  const std::string output = dir_.Join("out.ts");
  WriteFile(output, "old");
  // With no ids and no maps the join has no step to take, yet an empty output must still replace
  // the old one.
  ASSERT_FALSE(merge(output, tmp, {}));
  EXPECT_TRUE(FileExists(output));
  EXPECT_EQ(ReadFile(output), "");
}


// Each failure ends the merge at once: the output keeps what was copied (and
// was truncated first), the temporary files not yet copied stay.
TEST_F(MergeTest, Failures) {
  const std::string tmp = dir_.Join("parts");
  struct Case {
    const char* name;
    std::string output;
    std::function<void()> prepare;  // after 1.tmp, 2.tmp, 3.tmp exist
    std::string wantErr;
    std::string wantOutput;  // "" and !outputExists: untouched/not created
    std::vector<uint64_t> wantLeft;
  };
  const std::string out = dir_.Join("out.ts");
  std::vector<Case> cases = {
      {"output directory missing", dir_.Join("no/such/out.ts"), [] {},
       "create file error: open " + dir_.Join("no/such/out.ts") +
           ": No such file or directory",
       "", {1, 2, 3}},
      {"second temp file missing", out,
       [&] { std::filesystem::remove(tmp + "/2.tmp"); },
       "open temp file error: open " + tmp + "/2.tmp: No such file or directory",
       "one", {3}},
      {"second temp file unreadable", out,
       [&] {
         // A directory can be opened for reading and fails only when read, so this case gets the
         // copy's error prefix and not the open's.
         std::filesystem::remove(tmp + "/2.tmp");
         std::filesystem::create_directory(tmp + "/2.tmp");
       },
       "write to merged file error: read " + tmp + "/2.tmp: Is a directory",
       "one", {2, 3}},
      {"output cannot be written", "/dev/full", [] {},
       "write to merged file error: write /dev/full: No space left on device",
       "", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    // Starts from an empty directory, since an earlier case may have removed files or left a
    // directory named 2.tmp.
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directory(tmp);
    WriteFile(out, "old content");
    WriteFile(tmp + "/1.tmp", "one");
    WriteFile(tmp + "/2.tmp", "two");
    WriteFile(tmp + "/3.tmp", "three");
    c.prepare();

    std::vector<uint64_t> ids = {1, 2, 3};
    Error err = merge(c.output, WorkDir(tmp), ids);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    // Only the two cases that write to `out` have contents to compare; the missing directory and
    // /dev/full give no file to read back.
    if (c.output == out) {
      EXPECT_EQ(ReadFile(out), c.wantOutput) << c.name;
    }
    for (uint64_t id : ids) {
      bool left = std::find(c.wantLeft.begin(), c.wantLeft.end(), id) != c.wantLeft.end();
      EXPECT_EQ(FileExists(tmp + "/" + std::to_string(id) + ".tmp"), left) << c.name << " id " << id;
    }
  }
}


TEST_F(MergeTest, PlacesMaps) {
  const WorkDir tmp(dir_.path());
  const std::string output = dir_.Join("out.mp4");
  WriteFile(mapPath(0), "[A]");
  WriteFile(mapPath(1), "[B]");
  for (uint64_t id : {1, 2, 3, 4}) WriteFile(segPath(id), std::to_string(id));
  std::vector<uint64_t> ids = {1, 2, 3, 4};
  // `before` is an index into ids, not an id: {2, 1} puts map 1 ahead of ids[2], which is segment
  // 3.
  std::vector<MapPlacement> maps = {{0, 0}, {2, 1}, {3, 0}};
  ASSERT_FALSE(merge(output, tmp, ids, maps));
  // Map 0 is placed twice, so its file has to outlive the first copy and go only after the second.
  EXPECT_EQ(ReadFile(output), "[A]12[B]3[A]4");
  EXPECT_FALSE(FileExists(mapPath(0)));
  EXPECT_FALSE(FileExists(mapPath(1)));
  for (uint64_t id : ids) EXPECT_FALSE(FileExists(segPath(id))) << id;

  // A map file that is missing fails like a segment's.
  WriteFile(segPath(1), "1");
  // The first merge removed map 0 and only segment 1 was written again, so the join stops at its
  // very first step.
  Error err = merge(output, tmp, std::vector<uint64_t>{1}, std::vector<MapPlacement>{{0, 0}});
  EXPECT_EQ(err.message(), "open temp file error: open " + mapPath(0) +
                               ": No such file or directory");
}


}  // namespace
}  // namespace hlsfetch
