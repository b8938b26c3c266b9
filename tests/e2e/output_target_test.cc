// What -o names, as a user meets it: a symbolic link is followed, a name of
// the process's own standard output is standard output, and two runs never
// write one output.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

class OutputTargetE2ETest : public ::testing::Test {
 protected:
  OutputTargetE2ETest() {
    stream_.Segments(4, 3000);
    server_.Serve(stream_);
    fs::create_directory(dir_.Join("real"));
  }

  ProcResult Fetch(const std::string& output, const std::string& tmp) {
    RunOptions options;
    options.cwd = dir_.path();
    return RunTool({"-i", server_.Url(), "-o", output, "-t", tmp}, options);
  }

  Stream stream_;
  FakeStreamServer server_;
  TempDir dir_;
};

// The link stays, the file it leads to gets the stream, and the part file
// was made beside that file.
TEST_F(OutputTargetE2ETest, LinkIsFollowed) {
  fs::create_symlink("real/video.ts", dir_.Join("video.ts"));
  ProcResult r = Fetch("video.ts", "tmp");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir_.Join("video.ts")));
  EXPECT_EQ(ReadFile(dir_.Join("real/video.ts")), stream_.Plaintext());
  EXPECT_EQ(DirEntries(dir_.Join("real")), std::vector<std::string>{"video.ts"});
  EXPECT_EQ(DirEntries(dir_.path()), (std::vector<std::string>{"real", "tmp", "video.ts"}));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with(" -> real/video.ts\n")) << r.out;
}

// A private name for the tool's own standard output (what /dev/stdout is):
// the media alone on it, every log line on standard error, nothing
// replaced.
TEST_F(OutputTargetE2ETest, OwnStandardOutputByName) {
  fs::create_symlink("/proc/self/fd/1", dir_.Join("stdout"));
  ProcResult r = Fetch("stdout", "tmp");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, stream_.Plaintext());
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("done: 4 segments, ")) << r.err;
  EXPECT_TRUE(lines.back().ends_with(" -> -")) << r.err;
  EXPECT_EQ(fs::read_symlink(dir_.Join("stdout")), "/proc/self/fd/1");
  EXPECT_EQ(DirEntries(dir_.path()), (std::vector<std::string>{"real", "stdout", "tmp"}));
}

// A second run on the same output, with its own temporary directory, stops
// at once; the first one's output is its own stream, whole.
TEST_F(OutputTargetE2ETest, SecondRunOnTheSameOutputStops) {
  std::atomic<bool> release{false};
  FakeStreamServer slow;
  slow.Serve(stream_);
  slow.Handle("/seg0.ts", [&release](const FakeRequest&, httplib::Response&) {
    for (int i = 0; i < 3000 && !release.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  });
  RunOptions options;
  options.cwd = dir_.path();
  ToolProcess first({"-i", slow.Url(), "-o", "real/out.ts", "-t", "tmp1"}, options);
  ASSERT_TRUE(first.ok());
  for (int i = 0; i < 3000 && slow.Count("/seg0.ts") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slow.Count("/seg0.ts"), 1);

  fs::create_symlink("real/out.ts", dir_.Join("link.ts"));
  for (const char* output : {"real/out.ts", "link.ts"}) {
    ProcResult second = Fetch(output, "tmp2");
    EXPECT_EQ(second.status, 1) << output;
    EXPECT_EQ(Lines(second.err),
              std::vector<std::string>{std::string("another run is writing output file ") + output});
  }
  EXPECT_EQ(server_.Count("/list.m3u8"), 0);
  release = true;
  ProcResult r = first.Wait();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_.Join("real/out.ts")), stream_.Plaintext());
  EXPECT_EQ(DirEntries(dir_.Join("real")), std::vector<std::string>{"out.ts"});
}

}  // namespace
}  // namespace testing_support
