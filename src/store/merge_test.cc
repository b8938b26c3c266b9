#include "store/merge.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stop_token>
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
    return WorkDir(dir_.path()).Path(JobKind::kSegment, id);
  }
  std::string mapPath(uint64_t n) const { return WorkDir(dir_.path()).Path(JobKind::kMap, n); }
};

TEST_F(MergeTest, JoinsInListOrderAndRemovesTempFiles) {
  WorkDir tmp(dir_.path());
  const std::string output = dir_.Join("out.ts");
  WriteFile(output, "old content that must go");
  WriteFile(segPath(3), "three,");
  WriteFile(segPath(1), "one,");
  WriteFile(segPath(2), "");  // empty: adds nothing, still removed
  WriteFile(segPath(uint64_t{1} << 63), "big");

  std::vector<uint64_t> ids = {3, 1, 2, uint64_t{1} << 63};
  ASSERT_FALSE(merge(output, tmp, ids)) << "merge failed";
  EXPECT_EQ(ReadFile(output), "three,one,big");
  for (uint64_t id : ids) EXPECT_FALSE(FileExists(segPath(id))) << id;
  EXPECT_EQ(OutLines(), std::vector<std::string>{"merging..."});
}

TEST_F(MergeTest, OfNothingTruncatesOutput) {
  WorkDir tmp(dir_.path());
  const std::string output = dir_.Join("out.ts");
  WriteFile(output, "old");
  ASSERT_FALSE(merge(output, tmp, {}));
  EXPECT_TRUE(FileExists(output));
  EXPECT_EQ(ReadFile(output), "");
}

// Each failure ends the merge at once and loses nothing: the output is
// never touched (the part file is removed), and every temporary file stays
// for another try, those already joined (and removed) given back from the
// part file.
TEST_F(MergeTest, Failures) {
  const std::string tmp = dir_.Join("parts");
  struct Case {
    const char* name;
    std::string output;
    std::function<void()> prepare;  // after 1.tmp, 2.tmp, 3.tmp exist
    std::string wantErr;
    std::vector<uint64_t> wantLeft;
  };
  const std::string out = dir_.Join("out.ts");
  std::vector<Case> cases = {
      {"output directory missing", dir_.Join("no/such/out.ts"), [] {},
       "create file error: open " + dir_.Join("no/such/out.ts.part") +
           ": No such file or directory",
       {1, 2, 3}},
      {"second temp file missing", out, [&] { std::filesystem::remove(tmp + "/2.tmp"); },
       "open temp file error: open " + tmp + "/2.tmp: No such file or directory", {1, 3}},
      {"second temp file not a regular file", out,
       [&] {
         std::filesystem::remove(tmp + "/2.tmp");
         std::filesystem::create_directory(tmp + "/2.tmp");
       },
       "open temp file error: open " + tmp + "/2.tmp: not a regular file", {1, 2, 3}},
      {"second temp file a symbolic link", out,
       [&] {
         std::filesystem::remove(tmp + "/2.tmp");
         std::filesystem::create_symlink(tmp + "/1.tmp", tmp + "/2.tmp");
       },
       "open temp file error: open " + tmp + "/2.tmp: is a symbolic link, not followed",
       {1, 2, 3}},
      {"a symbolic link at the part file", out,
       [&] { std::filesystem::create_symlink(dir_.Join("victim"), out + ".part"); },
       "create file error: open " + out + ".part: is a symbolic link, not followed", {1, 2, 3}},
      {"output cannot be written", "/dev/full", [] {},
       "write to merged file error: write /dev/full: No space left on device", {1, 2, 3}},
  };
  WriteFile(dir_.Join("victim"), "victim");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directory(tmp);
    std::filesystem::remove(out + ".part");
    WriteFile(out, "old content");
    WriteFile(tmp + "/1.tmp", "one");
    WriteFile(tmp + "/2.tmp", "two");
    WriteFile(tmp + "/3.tmp", "three");
    c.prepare();

    std::vector<uint64_t> ids = {1, 2, 3};
    WorkDir dir(tmp);
    Error err = merge(c.output, dir, ids);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.wantErr);
    EXPECT_EQ(ReadFile(out), "old content");
    EXPECT_EQ(ReadFile(dir_.Join("victim")), "victim");
    if (c.output == out && !std::filesystem::is_symlink(out + ".part")) {
      EXPECT_FALSE(FileExists(out + ".part"));
    }
    for (uint64_t id : ids) {
      bool left = std::find(c.wantLeft.begin(), c.wantLeft.end(), id) != c.wantLeft.end();
      const std::string path = tmp + "/" + std::to_string(id) + ".tmp";
      EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), left) << id;
      // Files joined before the failure come back from the part file whole.
      if (left && std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) {
        static const char* const kContents[] = {"one", "two", "three"};
        EXPECT_EQ(ReadFile(path), kContents[id - 1]) << id;
      }
    }
  }
}

// A symbolic link planted at the output's name is replaced, not followed.
TEST_F(MergeTest, OutputSymlinkIsReplaced) {
  WorkDir tmp(dir_.path());
  WriteFile(segPath(1), "new");
  WriteFile(dir_.Join("victim"), "victim");
  const std::string output = dir_.Join("out.ts");
  std::filesystem::create_symlink(dir_.Join("victim"), output);
  ASSERT_FALSE(merge(output, tmp, std::vector<uint64_t>{1}));
  EXPECT_FALSE(std::filesystem::is_symlink(output));
  EXPECT_EQ(ReadFile(output), "new");
  EXPECT_EQ(ReadFile(dir_.Join("victim")), "victim");
}

// A file the run stored and something else replaced is not joined; one the
// run did not store (left by an earlier run) is.
TEST_F(MergeTest, OnlyTheFilesTheRunStored) {
  WorkDir tmp(dir_.path());
  auto f = tmp.Create(JobKind::kSegment, 1);
  ASSERT_TRUE(f.has_value());
  f->Close();
  WriteFile(segPath(2), "earlier");
  // Made while the stored file still exists, so it cannot reuse its inode.
  WriteFile(dir_.Join("planted"), "planted");
  std::filesystem::rename(dir_.Join("planted"), segPath(1));
  const std::string output = dir_.Join("out.ts");
  Error err = merge(output, tmp, std::vector<uint64_t>{2, 1});
  EXPECT_EQ(err.message(), "open temp file error: open " + segPath(1) +
                               ": not the file this run stored there");
  EXPECT_FALSE(FileExists(output));
}

// A stop between files removes the part file and keeps the rest.
TEST_F(MergeTest, StopLeavesNoOutput) {
  WorkDir tmp(dir_.path());
  WriteFile(segPath(1), "1");
  const std::string output = dir_.Join("out.ts");
  std::stop_source stop;
  stop.request_stop();
  Error err = merge(output, tmp, std::vector<uint64_t>{1}, {}, stop.get_token());
  EXPECT_TRUE(err.Is(ErrCanceled));
  EXPECT_FALSE(FileExists(output));
  EXPECT_FALSE(FileExists(output + ".part"));
  EXPECT_TRUE(FileExists(segPath(1)));
}

TEST_F(MergeTest, PlacesMaps) {
  WorkDir tmp(dir_.path());
  const std::string output = dir_.Join("out.mp4");
  WriteFile(mapPath(0), "[A]");
  WriteFile(mapPath(1), "[B]");
  for (uint64_t id : {1, 2, 3, 4}) WriteFile(segPath(id), std::to_string(id));
  std::vector<uint64_t> ids = {1, 2, 3, 4};
  std::vector<MapPlacement> maps = {{0, 0}, {2, 1}, {3, 0}};
  ASSERT_FALSE(merge(output, tmp, ids, maps));
  EXPECT_EQ(ReadFile(output), "[A]12[B]3[A]4");
  EXPECT_FALSE(FileExists(mapPath(0)));
  EXPECT_FALSE(FileExists(mapPath(1)));
  for (uint64_t id : ids) EXPECT_FALSE(FileExists(segPath(id))) << id;

  // A map file that is missing fails like a segment's.
  WriteFile(segPath(1), "1");
  Error err = merge(output, tmp, std::vector<uint64_t>{1}, std::vector<MapPlacement>{{0, 0}});
  EXPECT_EQ(err.message(), "open temp file error: open " + mapPath(0) +
                               ": No such file or directory");
}

// Segments a recording never stored are left out of the merge, and each
// map still comes before the first segment kept under it, once.
TEST(LeaveOutTest, MapsMoveToTheNextSegmentKept) {
  static const struct {
    const char* name;
    std::vector<uint64_t> drop;
    std::vector<uint64_t> wantIds;
    std::vector<MapPlacement> wantMaps;
  } cases[] = {
      // Segments 10..15; map 0 before 10, map 1 before 13, map 0 again before 15.
      {"nothing", {}, {10, 11, 12, 13, 14, 15}, {{0, 0}, {3, 1}, {5, 0}}},
      {"one in the middle", {11}, {10, 12, 13, 14, 15}, {{0, 0}, {2, 1}, {4, 0}}},
      {"the first under a map", {13}, {10, 11, 12, 14, 15}, {{0, 0}, {3, 1}, {4, 0}}},
      {"the very first", {10}, {11, 12, 13, 14, 15}, {{0, 0}, {2, 1}, {4, 0}}},
      {"all under a map: the next map in force", {13, 14}, {10, 11, 12, 15}, {{0, 0}}},
      {"the last ones", {14, 15}, {10, 11, 12, 13}, {{0, 0}, {3, 1}}},
      {"all", {10, 11, 12, 13, 14, 15}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> ids = {10, 11, 12, 13, 14, 15};
    std::vector<MapPlacement> maps = {{0, 0}, {3, 1}, {5, 0}};
    LeaveOut(std::unordered_set<uint64_t>(c.drop.begin(), c.drop.end()), ids, maps);
    EXPECT_EQ(ids, c.wantIds) << c.name;
    EXPECT_EQ(maps, c.wantMaps) << c.name;
  }
}

}  // namespace
}  // namespace hlsfetch
