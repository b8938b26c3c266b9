// Live playlists end to end: a server whose playlist grows while the built
// tool records it, gaps, the stop that ends a recording, and the warning a
// live-looking playlist gets without -live.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

using ::testing::Contains;

const char* const kFfmpeg = "/usr/bin/ffmpeg";
const char* const kFfprobe = "/usr/bin/ffprobe";
constexpr int kSegments = 20;

// "seg<n>.ts" and "/seg<n>.ts", built in steps: g++ 12 warns falsely
// about "lit" + std::to_string(n) + "lit".
std::string SegName(int seq) {
  std::string name = "seg";
  name += std::to_string(seq);
  name += ".ts";
  return name;
}
std::string SegPath(int seq) {
  std::string path = "/";
  path += SegName(seq);
  return path;
}

// A media playlist of segments `from` to `to` (included) of half a second.
std::string PlaylistOf(int from, int to, bool end, const std::string& type = "") {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
  if (!type.empty()) text += "#EXT-X-PLAYLIST-TYPE:" + type + "\n";
  text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(from) + "\n";
  for (int i = from; i <= to; ++i) text += "#EXTINF:0.5,\n" + SegName(i) + "\n";
  if (end) text += "#EXT-X-ENDLIST\n";
  return text;
}

// The server's live stream: a segment more every half second from the first
// load of its playlist, which lists the last ten of them, and
// EXT-X-ENDLIST once all twenty are out.
class GrowingStream {
 public:
  explicit GrowingStream(FakeStreamServer& server) {
    server.Handle("/live.m3u8", [this](const FakeRequest& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!started_) {
        started_ = true;
        first_ = req.at;
      }
      auto halves = std::chrono::duration_cast<std::chrono::milliseconds>(req.at - first_) /
                    std::chrono::milliseconds(500);
      const int out = std::min<int>(kSegments, 2 + static_cast<int>(halves));
      res.set_content(PlaylistOf(std::max(0, out - 10), out - 1, out == kSegments),
                      "application/vnd.apple.mpegurl");
      return true;
    });
  }

 private:
  std::mutex mu_;
  bool started_ = false;                        // guarded by mu_
  std::chrono::steady_clock::time_point first_;  // guarded by mu_
};

// Real MPEG-TS segments (a test picture, 24 frames a second, a key frame
// every half second), made once for the suite, so that a recording cut
// short can be checked for being playable.
class LiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(kFfmpeg, X_OK) != 0 || ::access(kFfprobe, X_OK) != 0) {
      setupError_ = "ffmpeg and ffprobe are needed (scripts/deps.sh installs them)";
      return;
    }
    media_ = std::make_unique<TempDir>();
    ProcResult r = RunProcess(
        {kFfmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
         "testsrc=duration=10:size=160x120:rate=24", "-c:v", "libx264", "-preset", "ultrafast",
         "-g", "12", "-keyint_min", "12", "-sc_threshold", "0", "-f", "hls", "-hls_time", "0.5",
         "-hls_playlist_type", "vod", "-hls_segment_filename", media_->Join("seg%d.ts"),
         media_->Join("made.m3u8")});
    if (r.status != 0) setupError_ = "ffmpeg failed: " + r.err;
    for (int i = 0; setupError_.empty() && i < kSegments; ++i) {
      if (!FileExists(media_->Join(SegName(i)))) setupError_ = "ffmpeg made fewer segments";
    }
    if (setupError_.empty() && FileExists(media_->Join(SegName(kSegments)))) {
      setupError_ = "ffmpeg made more segments";
    }
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    ASSERT_EQ(setupError_, "");
    for (int i = 0; i < kSegments; ++i) {
      server_.AddFile(SegPath(i), ReadFile(media_->Join(SegName(i))));
    }
  }

  // Segments `from` to `to` joined, as a recording of them must be.
  static std::string Joined(int from, int to) {
    std::string all;
    for (int i = from; i <= to; ++i) all += ReadFile(media_->Join(SegName(i)));
    return all;
  }

  // How many of the segments the server was asked for.
  int SegmentsAsked() const {
    int n = 0;
    for (int i = 0; i < kSegments; ++i) n += server_.Count(SegPath(i)) > 0;
    return n;
  }

  // What ffprobe says of a media file: "" when it reads it without a
  // complaint and finds a duration.
  static std::string ProbeError(const std::string& path) {
    ProcResult r = RunProcess({kFfprobe, "-v", "error", "-show_entries", "format=duration",
                               "-of", "default=noprint_wrappers=1:nokey=1", path});
    if (r.status != 0 || !r.err.empty()) return "ffprobe: " + r.err;
    if (r.out.empty() || std::stod(r.out) <= 0) return "no duration: " + r.out;
    return "";
  }

  // The playlist answers its loads from the `from`th on (counted from 0)
  // only once the flag returned is cleared, or after 30 s, with segments 0-2
  // and no end. Shared: the handler may still be on its way out when the
  // test ends, and the server outlives it.
  std::shared_ptr<std::atomic<bool>> HangLoadsFrom(int from) {
    auto hang = std::make_shared<std::atomic<bool>>(true);
    server_.Handle("/live.m3u8", [hang, from](const FakeRequest& req, httplib::Response& res) {
      for (int i = 0; i < 3000 && *hang && req.nth >= from; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      res.set_content(PlaylistOf(0, 2, false), "application/vnd.apple.mpegurl");
      return true;
    });
    return hang;
  }

  // -live on that playlist (killed after 20 s), once the server has been
  // asked for it `loads` times.
  std::unique_ptr<ToolProcess> RecordOnceLoaded(int loads) {
    std::vector<std::string> args = work_.FetchArgs(server_.Url("/live.m3u8"));
    args.insert(args.end(), {"-live"});
    RunOptions options;
    options.timeoutSeconds = 20;
    auto tool = std::make_unique<ToolProcess>(args, options);
    EXPECT_TRUE(tool->ok());
    for (int i = 0; i < 1500 && server_.Count("/live.m3u8") < loads; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return tool;
  }

  static std::string setupError_;
  static std::unique_ptr<TempDir> media_;
  FakeStreamServer server_;
  ToolWorkDir work_;
};

std::string LiveTest::setupError_;
std::unique_ptr<TempDir> LiveTest::media_;

// -live follows the playlist as it grows and records every segment once,
// in order, until EXT-X-ENDLIST.
TEST_F(LiveTest, RecordsUntilTheEnd) {
  GrowingStream stream(server_);
  ProcResult r = work_.Fetch(server_.Url("/live.m3u8"), {"-live", "-thread", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile(work_.out()) == Joined(0, kSegments - 1)) << "recording differs";
  for (int i = 0; i < kSegments; ++i) EXPECT_EQ(server_.Count(SegPath(i)), 1) << i;
  // Reloaded as the stream grew, not once per segment and not in a loop.
  EXPECT_GE(server_.Count("/live.m3u8"), 5);
  EXPECT_LE(server_.Count("/live.m3u8"), 40);
  EXPECT_TRUE(std::filesystem::is_empty(work_.tmp()));
}

// SIGINT ends a recording, not the run: the segments asked for are
// finished, everything stored is merged into a file that plays, and the
// status is 0.
TEST_F(LiveTest, InterruptEndsTheRecording) {
  GrowingStream stream(server_);
  std::vector<std::string> args = work_.FetchArgs(server_.Url("/live.m3u8"));
  args.insert(args.end(), {"-live", "-thread", "2"});
  ToolProcess tool(args);
  ASSERT_TRUE(tool.ok());
  for (int i = 0; i < 1500 && SegmentsAsked() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(SegmentsAsked(), 8);
  tool.Signal(SIGINT);
  ProcResult r = tool.Wait();
  ASSERT_EQ(r.status, 0) << r.err;
  // At once, what the run is finishing, and how to end it sooner.
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_THAT(Lines(r.err)[0], ::testing::MatchesRegex("recording stopped: finishing the [0-9]+ "
                                                       "segments being fetched; a second Ctrl-C "
                                                       "ends at once"));
  // Every segment asked for before the stop, and only those.
  const int asked = SegmentsAsked();
  EXPECT_LT(asked, kSegments);
  EXPECT_TRUE(ReadFile(work_.out()) == Joined(0, asked - 1)) << "recording differs";
  EXPECT_EQ(ProbeError(work_.out()), "");
  const std::vector<std::string> out = Lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().starts_with("done: " + std::to_string(asked) + " segments, "))
      << out.back();
  EXPECT_TRUE(std::filesystem::is_empty(work_.tmp()));
}

// Ctrl-C during a slow first load of a recording's playlist stops the run
// at once, as it would any other: status 130, no output.
TEST_F(LiveTest, InterruptDuringTheFirstLoad) {
  auto hang = HangLoadsFrom(0);
  std::unique_ptr<ToolProcess> tool = RecordOnceLoaded(1);
  tool->Signal(SIGINT);
  ProcResult r = tool->Wait();
  *hang = false;
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_FALSE(FileExists(work_.out()));
  EXPECT_FALSE(FileExists(work_.out() + ".part"));
}

// A reload the server never answers does not hold up the end of the
// recording: the tool, killed after 20 s otherwise, ends at once with
// what it has.
TEST_F(LiveTest, InterruptDuringAReload) {
  auto hang = HangLoadsFrom(1);
  std::unique_ptr<ToolProcess> tool = RecordOnceLoaded(2);
  ASSERT_EQ(server_.Count("/live.m3u8"), 2);
  tool->Signal(SIGTERM);
  ProcResult r = tool->Wait();
  *hang = false;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"recording stopped: finishing the 0 segments "
                                                    "being fetched; a second Ctrl-C ends at once"}));
  EXPECT_TRUE(ReadFile(work_.out()) == Joined(0, 2)) << "recording differs";
}

// Segments that left the playlist before a load listed them, and segments
// that failed every attempt, are gaps: each is said when it happens, the
// rest is merged under the output's name, and the run ends with status 1
// Reloads that fail for a few seconds (503 with Retry-After) do not end a
// recording: each failure is logged, the reloads go on after the waits the
// server asks for, and nothing is lost while the window still holds it.
TEST_F(LiveTest, RidesOutFailingReloads) {
  // Held by the handler itself: the server, the fixture's, outlives this
  // body, and a request still being answered must not reach a dead local.
  auto loads = std::make_shared<std::atomic<int>>(0);
  // Asked before the stream's own handler, which answers the rest.
  server_.Handle("/live.m3u8", [loads](const FakeRequest&, httplib::Response& res) {
    const int n = (*loads)++;
    if (n >= 2 && n < 5) {
      res.status = 503;
      res.set_header("Retry-After", "1");
      return true;
    }
    return false;
  });
  GrowingStream stream(server_);
  ProcResult r = work_.Fetch(server_.Url("/live.m3u8"), {"-live", "-thread", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == Joined(0, kSegments - 1)) << "output differs";
  int failedLines = 0;
  for (const std::string& line : Lines(r.err)) {
    failedLines += line.starts_with("reload playlist failed: ");
  }
  EXPECT_EQ(failedLines, 3) << r.err;
}

// A reload refused (403) ends the recording at that answer, not after a
// minute of asking again: the run fails with the reload's line, and what
// it recorded until then is kept.
TEST_F(LiveTest, RefusedReloadEndsTheRecordingAtOnce) {
  auto loads = std::make_shared<std::atomic<int>>(0);
  server_.Handle("/live.m3u8", [loads](const FakeRequest&, httplib::Response& res) {
    if ((*loads)++ < 2) return false;
    res.status = 403;
    return true;
  });
  GrowingStream stream(server_);
  const auto start = std::chrono::steady_clock::now();
  ProcResult r = work_.Fetch(server_.Url("/live.m3u8"), {"-live", "-thread", "2"});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(loads->load(), 3);
  EXPECT_LT(took.count(), 30.0) << "reloads went on for a minute";
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{"download failed: reload playlist failed: "
                                                   "#EXTM3U absent (server answered 403 "
                                                   "Forbidden)"});
  const std::string out = ReadFile(work_.out());
  bool whole = false;
  for (int last = 1; last < kSegments && !whole; ++last) whole = out == Joined(0, last);
  EXPECT_TRUE(whole) << "not the segments recorded until the refusal";
}

// A recording through a master playlist whose variant URL carries a token
// that lasts three loads: when the reloads are refused, the master is
// loaded again for a fresh one, and the recording goes on to its end.
TEST_F(LiveTest, ExpiredVariantUrlIsRenewedThroughTheMaster) {
  auto state = std::make_shared<std::pair<std::mutex, std::map<int, int>>>();
  auto token = std::make_shared<std::atomic<int>>(0);
  server_.Handle("/master.m3u8", [token](const FakeRequest&, httplib::Response& res) {
    res.set_content("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nlive.m3u8?vt=" +
                        std::to_string(++*token) + "\n",
                    "application/vnd.apple.mpegurl");
    return true;
  });
  server_.Handle("/live.m3u8", [state, token](const FakeRequest& req, httplib::Response& res) {
    std::lock_guard lock(state->first);
    if (req.query == "vt=" + std::to_string(token->load()) && state->second[*token]++ < 3) {
      return false;
    }
    res.status = 403;
    return true;
  });
  GrowingStream stream(server_);
  ProcResult r = work_.Fetch(server_.Url("/master.m3u8"), {"-live", "-variant", "best"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == Joined(0, kSegments - 1)) << "recording differs";
  EXPECT_THAT(Lines(r.err),
              Contains("segment URLs expired: the playlist was loaded again for fresh ones"));
  int told = 0;
  for (const std::string& line : Lines(r.err)) told += line.starts_with("segment URLs expired");
  EXPECT_EQ(told, 1) << r.err;
  EXPECT_GE(server_.Count("/master.m3u8"), 2);
}

// and a line that names them all.
TEST_F(LiveTest, GapsAreReported) {
  const struct {
    const char* name;
    std::vector<std::string> loads;  // the playlist at each load; the last one stays
    int failing;                     // a segment that is never served, or -1
    std::vector<int> recorded;
    std::vector<std::string> errs;
  } cases[] = {
      {"slid out",
       {PlaylistOf(0, 2, false), PlaylistOf(5, 7, true)},
       -1,
       {0, 1, 2, 5, 6, 7},
       {"segments 3-4 left the playlist before they were fetched",
        "the recording has gaps: segments 3-4 are missing"}},
      {"one slid out, one failed",
       {PlaylistOf(0, 3, false), PlaylistOf(3, 4, false), PlaylistOf(6, 7, true)},
       2,
       {0, 1, 3, 4, 6, 7},
       {"download seg 2 from {url} response not good (404 Not Found)",
        "seg 2 failed after 0 retries", "segment 5 left the playlist before it was fetched",
        "the recording has gaps: segments 2, 5 are missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStreamServer server;
    for (int i = 0; i < 8; ++i) {
      if (i != c.failing) server.AddFile(SegPath(i), ReadFile(media_->Join(SegName(i))));
    }
    const std::vector<std::string> loads = c.loads;
    server.Handle("/live.m3u8", [loads](const FakeRequest& req, httplib::Response& res) {
      res.set_content(loads[std::min<size_t>(static_cast<size_t>(req.nth), loads.size() - 1)],
                      "application/vnd.apple.mpegurl");
      return true;
    });
    ProcResult r = work_.Fetch(server.Url("/live.m3u8"), {"-live", "-thread", "1", "-retry", "0"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> want = c.errs;
    for (std::string& line : want) {
      if (size_t at = line.find("{url}"); at != std::string::npos) {
        line.replace(at, 5, server.Url(SegPath(c.failing)));
      }
    }
    EXPECT_EQ(Lines(r.err), want);
    std::string recorded;
    for (int i : c.recorded) recorded += Joined(i, i);
    EXPECT_TRUE(ReadFile(work_.out()) == recorded) << "recording differs";
    EXPECT_TRUE(std::filesystem::is_empty(work_.tmp()));
  }
}

// Without -live, a playlist that may still grow gets one line saying so,
// and what it lists now is downloaded; one that says it is VOD needs no
// end tag.
TEST_F(LiveTest, WarnedWithoutLive) {
  const struct {
    const char* name;
    std::string playlist;
    std::vector<std::string> errs;
  } cases[] = {
      {"no end tag", PlaylistOf(4, 6, false),
       {"playlist has no EXT-X-ENDLIST: it may be live; downloading the 3 segments listed now "
        "(use -live to record)"}},
      {"an event", PlaylistOf(4, 6, false, "EVENT"),
       {"playlist has no EXT-X-ENDLIST: it may be live; downloading the 3 segments listed now "
        "(use -live to record)"}},
      {"VOD without an end tag", PlaylistOf(4, 6, false, "VOD"), {}},
      {"with an end tag", PlaylistOf(4, 6, true), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.AddFile("/list.m3u8", c.playlist);
    ProcResult r = work_.Fetch(server_.Url("/list.m3u8"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.err), c.errs);
    EXPECT_TRUE(ReadFile(work_.out()) == Joined(4, 6)) << "output differs";
  }
  ProcResult r = work_.Fetch(server_.Url("/list.m3u8"), {"-live", "-resume"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{"-resume cannot be used with -live"});
}

}  // namespace
}  // namespace testing_support
