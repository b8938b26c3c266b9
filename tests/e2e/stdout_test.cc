// -o - end to end: the joined stream on standard output, read by another
// process, with every log line on standard error; and a reader that stops
// reading early.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_stream_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

const std::string kKey = "pipe-test-key-16";

class StdoutTest : public NginxStreamTest {};

// The pipe carries the media bytes and nothing else; the lines that would
// have gone to standard output come on standard error, the last one the
// closing line. No file named "-" appears.
TEST_F(StdoutTest, StreamGoesToThePipe) {
  Stream s;
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
  s.AddFile("key.bin", kKey);
  s.SetKey(kKey);
  s.Segments(8, 100000);
  const std::string playlist = Serve(s, "pipe") + "list.m3u8";
  RunOptions options;
  options.cwd = work_.path();
  std::filesystem::create_directories(work_.tmp());
  ProcResult r = RunTool({"-i", playlist, "-o", "-", "-t", work_.tmp(), "-thread", "4"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), s.Plaintext().size());
  EXPECT_TRUE(r.out == s.Plaintext());
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "using base URL: " + Url("pipe/"));
  EXPECT_EQ(lines[1], "decoding m3u8 from: " + playlist);
  EXPECT_TRUE(lines.back().starts_with("done: 8 segments, ")) << lines.back();
  EXPECT_FALSE(FileExists(work_.Join("-")));
  EXPECT_TRUE(std::filesystem::is_empty(work_.tmp()));
}

// A reader that goes away after a few bytes (a player that quits) ends the
// run with status 1 and one line, not with SIGPIPE.
TEST_F(StdoutTest, ReaderClosesEarly) {
  Stream s;
  // Far more than a pipe holds, so that the writes cannot all land before
  // the reader is gone.
  s.Segments(4, 1 << 20);
  const std::string playlist = Serve(s, "early") + "list.m3u8";
  std::filesystem::remove_all(work_.tmp());
  std::filesystem::create_directories(work_.tmp());
  ProcResult r = RunToolUnder(
      {"/bin/bash", "-c", "\"$@\" | head -c 1000 >/dev/null; exit \"${PIPESTATUS[0]}\"", "bash",
       ToolPath(), "-i", playlist, "-o", "-", "-t", work_.tmp()});
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "standard output closed before the end of the stream");
}

// The same with a FIFO as -o: a reader that quits early ends the run with
// status 1 and a line that names the FIFO, not with SIGPIPE; what was
// stored stays for -resume, as the line before says.
TEST_F(StdoutTest, FifoReaderClosesEarly) {
  Stream s;
  s.Segments(4, 1 << 20);
  const std::string playlist = Serve(s, "fifo") + "list.m3u8";
  std::filesystem::remove_all(work_.tmp());
  std::filesystem::create_directories(work_.tmp());
  const std::string fifo = work_.Join("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ProcResult r = RunToolUnder({"/bin/bash", "-c", "head -c 1000 <\"$0\" >/dev/null & exec \"$@\"",
                               fifo, ToolPath(), "-i", playlist, "-o", fifo, "-t", work_.tmp()});
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines.back(), "output " + fifo + " closed by its reader before the end of the stream");
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(
      "segments are stored in " + RunTmp(work_.tmp(), fifo) +
      ": run the same command with -resume to keep them"))
      << lines[lines.size() - 2];
}

// A reader of the pipe gets the first segments while the last one is still
// being downloaded: the server holds the last segment back until the
// first segment's bytes have come out of the pipe.
TEST(StdoutStreamTest, PipePlaysWhileItDownloads) {
  Stream s;
  s.Segments(6, 50000);
  std::atomic<bool> firstOut{false};
  std::atomic<bool> heldBack{false};
  FakeStreamServer server;
  server.Serve(s);
  server.Handle("/seg5.ts", [&](const FakeRequest&, httplib::Response&) {
    for (int i = 0; i < 1000 && !firstOut; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    heldBack = true;
    return false;
  });
  const std::string first = s.Plaintext().substr(0, 50000);
  RunOptions options;
  options.watch = [&](pid_t, const std::string& out, const std::string&) {
    if (!heldBack && out.size() >= first.size() && out.compare(0, first.size(), first) == 0) {
      firstOut = true;
    }
  };
  ToolWorkDir work;
  std::filesystem::create_directories(work.tmp());
  ProcResult r = RunTool({"-i", server.Url(), "-o", "-", "-t", work.tmp(), "-thread", "3"},
                         options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(firstOut) << "the first segment came out only after the last was downloaded";
  EXPECT_TRUE(r.out == s.Plaintext());
}

}  // namespace
}  // namespace testing_support
