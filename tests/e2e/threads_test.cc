// A system that refuses threads (at its limit of threads, or of address
// space under `ulimit -v`): each start of the run that fails is made to
// fail by a preloaded pthread_create that refuses every thread after the
// first N. The run carries on with the threads it got where that is sound,
// else fails with one line and status 1; it never aborts.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

// The environment that lets `allowed` threads start in the tool, no more.
std::vector<std::pair<std::string, std::string>> ThreadsAllowed(int allowed) {
  // An AddressSanitizer runtime wants to come first in the process; the
  // preloaded library does not get in its way.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = asan == nullptr ? "" : std::string(asan) + ":";
  asanOptions += "verify_asan_link_order=0";
  return {{"LD_PRELOAD", FAKE_THREAD_LIMIT_LIB},
          {"FAKE_THREADS_ALLOWED", std::to_string(allowed)},
          {"ASAN_OPTIONS", asanOptions}};
}

const std::string kRefused = "Resource temporarily unavailable";

class ThreadsTest : public ::testing::Test {
 protected:
  ProcResult Fetch(const std::string& url, int allowed, std::vector<std::string> extra) {
    std::vector<std::string> args = work_.FetchArgs(url);
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.env = ThreadsAllowed(allowed);
    options.timeoutSeconds = 60;
    return RunTool(args, options);
  }

  FakeStreamServer server_;
  ToolWorkDir work_;
};

// The threads of a run start in this order: the one that takes the
// signals, a recording's reloads, the workers, the fetch loop. Each case
// lets the run have a few of them.
TEST_F(ThreadsTest, RefusedThreadsNeverAbortTheRun) {
  Stream vod;
  vod.Segments(12, 3000);
  server_.Serve(vod);
  // Recordings that end after a few reloads, the same segments each time;
  // one playlist for each, so that each begins live.
  for (const char* path : {"/live1.m3u8", "/live2.m3u8", "/live3.m3u8"}) {
    server_.Handle(path, [&vod](const FakeRequest& req, httplib::Response& res) {
      std::string list = vod.Playlist();
      if (req.nth < 2) list.erase(list.find("#EXT-X-ENDLIST"));
      // Reloaded every second, not every four.
      list.replace(list.find("TARGETDURATION:4"), 16, "TARGETDURATION:1");
      res.set_content(list, "application/vnd.apple.mpegurl");
      return true;
    });
  }
  const struct {
    const char* name;
    std::string path;
    int allowed;
    std::vector<std::string> extra;
    int status;
    std::string line;  // the last line on standard error
  } cases[] = {
      {"no signal thread", "/list.m3u8", 0, {"-thread", "4"}, 1,
       "start signal thread: " + kRefused},
      {"no worker", "/list.m3u8", 1, {"-thread", "4"}, 1,
       "download failed: start worker: " + kRefused},
      {"some workers, no fetch loop", "/list.m3u8", 3, {"-thread", "4"}, 0, ""},
      {"no reloader", "/live1.m3u8", 1, {"-thread", "4", "-live"}, 1,
       "download failed: start reloader: " + kRefused},
      {"a recording with some workers", "/live2.m3u8", 3, {"-thread", "4", "-live"}, 0, ""},
      {"a recording of -thread 100", "/live3.m3u8", 40, {"-thread", "100", "-live"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult r = Fetch(server_.Url(c.path), c.allowed, c.extra);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_FALSE(lines.empty());
    if (c.status != 0) {
      EXPECT_EQ(lines.back(), c.line) << r.err;
      EXPECT_FALSE(FileExists(work_.out()));
      EXPECT_FALSE(FileExists(work_.out() + ".part"));
      continue;
    }
    EXPECT_TRUE(ReadFile(work_.out()) == vod.Plaintext());
    // The workers that started do the work, with one line saying so.
    const int workers = c.allowed - (c.extra.back() == "-live" ? 2 : 1);
    const std::string started = "started " + std::to_string(workers) + " of " +
                                c.extra[1] + " workers: " + kRefused;
    EXPECT_NE(r.err.find(started), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("done: 12 segments"), std::string::npos) << r.out;
  }
}

// The video and its audio joined on the fly into a pipe: the remuxer's
// threads come before the workers that serve both; one refused fails the
// run with its line.
TEST_F(ThreadsTest, RefusedThreadsOfAJoinedStream) {
  Stream video;
  video.Segments(2, 3000);
  Stream audio;
  audio.Segments(2, 1000);
  server_.Serve(video, "/v/");
  server_.Serve(audio, "/a/");
  server_.AddFile("/master.m3u8",
                  "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,"
                  "URI=\"a/list.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=100000,AUDIO=\"a\"\n"
                  "v/list.m3u8\n");
  const struct {
    int allowed;
    std::string line;
  } cases[] = {
      // The signal thread, the video's remux thread.
      {2, "join failed: remux: start remux of audio \"en\": " + kRefused},
      // ... and the audio's, then no thread for the one pool of the run.
      {3, "download failed: start worker: " + kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed);
    ProcResult r = RunTool({"-i", server_.Url("/master.m3u8"), "-variant", "1", "-o", "-", "-t",
                            work_.tmp()},
                           RunOptions{.env = ThreadsAllowed(c.allowed)});
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(Lines(r.err).empty());
    EXPECT_EQ(Lines(r.err).back(), c.line) << r.err;
  }
}

}  // namespace
}  // namespace testing_support
