// A disk that fills up, for the temporary files or for the output: the
// write error is reported with its file, the run ends with status 1, and a
// cut-short file is never passed off as a complete run. The small disk is a
// tmpfs mounted in a mount namespace of the tool's own (gone with it), and
// a file-size limit stands in where mounting is not allowed.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

constexpr size_t kSegment = 40000;
constexpr size_t kBigSegment = 100000;
constexpr int kSmallDisk = 64 * 1024;  // one segment fits, two do not, a big one never
const std::string kKey = "disk-full-key-16";

// The command line that runs the tool with a small tmpfs mounted on `dir`,
// seen by the tool alone.
std::vector<std::string> OnSmallDisk(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "/usr/bin/unshare", "-m", "/bin/sh", "-c",
      "mount -t tmpfs -o size=" + std::to_string(kSmallDisk) + " tmpfs \"$0\" && exec \"$@\"",
      dir, ToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The command line that runs the tool with files limited to `bytes`, and
// the signal that would otherwise kill it at the limit ignored, so that the
// write fails instead.
std::vector<std::string> WithFileSizeLimit(int bytes, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh",
                                   "/usr/bin/prlimit",
                                   "--fsize=" + std::to_string(bytes), "--", ToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool CanMountPrivately(const std::string& dir) {
  ProcResult r = RunToolUnder(OnSmallDisk(dir, {"-h"}));
  // The tool ran (and printed its usage) only when the mount worked.
  return r.status == 2;
}

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(small_);
    for (Stream* s : {&plain_, &encrypted_}) {
      if (s == &encrypted_) s->SetKey(kKey);
      // The second segment never fits on the small disk, whatever was
      // joined and removed before it.
      for (size_t size : {kSegment, kBigSegment, kSegment}) s->Segment(size);
    }
    plain_.WriteTo(work_.Join("plain"));
    encrypted_.WriteTo(work_.Join("encrypted"));
  }

  ToolWorkDir work_;
  const std::string small_ = work_.Join("small");
  Stream plain_;
  Stream encrypted_;
};

// Segments served over HTTP as well as read from local files: the two
// reach the temporary file by different roads (-buffer 0: every segment
// waits in its file).
TEST_F(DiskFullTest, TemporaryFilesOnAFullDisk) {
  if (!CanMountPrivately(small_)) GTEST_SKIP() << "cannot mount a tmpfs here";
  FakeStreamServer server;
  server.Serve(plain_);
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> extra;
    const char* what;
  } cases[] = {
      {"local segments", work_.Join("plain/list.m3u8"), {}, "write"},
      {"local segments, decrypted", work_.Join("encrypted/list.m3u8"), {"-key", Hex(kKey)},
       "decrypt/write"},
      {"segments over HTTP", server.Url(), {}, "write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-i", c.input, "-o", work_.out(), "-t", small_,
                                     "-retry", "1", "-buffer", "0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcResult r = RunToolUnder(OnSmallDisk(small_, args));
    EXPECT_EQ(r.status, 1);
    // Not retried: one line with the file, the cause and the sizes, after
    // the stored segment is left for -resume.
    const std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    const std::string runTmp = RunTmp(small_, work_.out());
    EXPECT_EQ(err[0], "1 of 3 segments are stored in " + runTmp +
                          ": run the same command with -resume to keep them");
    const std::regex line("seg 1 " + std::string(c.what) + " error: write " + runTmp +
                          "/1\\.tmp: No space left on device \\(writing [1-9][0-9]* bytes after "
                          "[0-9]+\\)");
    EXPECT_TRUE(std::regex_match(err[1], line)) << err[1];
    EXPECT_THAT(Lines(r.out), ::testing::Not(::testing::Contains("retry seg 1: 1"))) << r.out;
    EXPECT_FALSE(FileExists(work_.out()));
  }
}

TEST_F(DiskFullTest, OutputOnAFullDisk) {
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  const std::string full = small_ + "/out.ts";
  if (CanMountPrivately(small_)) {
    runs.emplace_back(full, OnSmallDisk(small_, {"-o", full}));
  }
  runs.emplace_back("/dev/full", std::vector<std::string>{ToolPath(), "-o", "/dev/full"});
  for (auto& [out, argv] : runs) {
    SCOPED_TRACE(out);
    std::filesystem::remove_all(work_.tmp());
    std::filesystem::create_directories(work_.tmp());
    argv.insert(argv.end(), {"-i", work_.Join("plain/list.m3u8"), "-t", work_.tmp()});
    ProcResult r = RunToolUnder(argv);
    EXPECT_EQ(r.status, 1);
    // A regular output is written as its part file, which stays for a
    // resume; the segments that waited for their turn go to their files.
    const std::string written = out == "/dev/full" ? out : out + ".part";
    std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_THAT(err[0], ::testing::MatchesRegex(
                            "[0-9] of 3 segments are stored in " + RunTmp(work_.tmp(), out) +
                            ": run the same command with -resume to keep them"));
    EXPECT_EQ(err[1], "download failed: merge failed: write to merged file error: write " +
                          written + ": No space left on device");
    EXPECT_FALSE(FileExists(full));
  }
}

// Without mount rights, a file-size limit makes writes fail the same way.
TEST_F(DiskFullTest, FileSizeLimit) {
  const std::string& out = work_.out();
  const struct {
    const char* name;
    int limit;
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {"temporary file", 30000, {"-retry", "0", "-buffer", "0"},
       "seg 0 write error: write " + work_.runTmp() + "/0.tmp: File too large"},
      {"output", 100000, {},
       "download failed: merge failed: write to merged file error: write " + out +
           ".part: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = work_.FetchArgs(work_.Join("plain/list.m3u8"));
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcResult r = RunToolUnder(WithFileSizeLimit(c.limit, args));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(Lines(r.err), ::testing::Contains(c.want)) << r.err;
    // Nothing short is left under the output's name.
    EXPECT_FALSE(FileExists(out));
  }
}

}  // namespace
}  // namespace testing_support
