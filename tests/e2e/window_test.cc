// Windows of a stream in time end to end: -range on a VOD (by media time and
// by date), where a recording starts (-from) and when it ends by itself
// (-duration, -until).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

using ::testing::HasSubstr;

const char* const kFfmpeg = "/usr/bin/ffmpeg";
const char* const kFfprobe = "/usr/bin/ffprobe";

std::string SegName(int seq) {
  std::string name = "s";
  name += std::to_string(seq);
  name += ".ts";
  return name;
}

// The date of segment `seq` of the streams here: one a second from
// 2027-01-04T20:00:00Z.
std::string DateOf(int seq) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2027-01-04T20:%02d:%02dZ", seq / 60, seq % 60);
  return buf;
}

// The segments the server was asked for, in order, by number.
std::vector<int> Asked(const FakeStreamServer& server) {
  std::vector<int> seqs;
  for (const FakeRequest& req : server.Requests()) {
    if (req.path.starts_with("/s") && req.path.ends_with(".ts")) {
      seqs.push_back(std::stoi(req.path.substr(2, req.path.size() - 5)));
    }
  }
  std::ranges::sort(seqs);
  return seqs;
}

std::vector<int> Seqs(int from, int to) {
  std::vector<int> seqs;
  for (int i = from; i <= to; ++i) seqs.push_back(i);
  return seqs;
}

// A VOD of 1,200 segments of a second, each a tiny file of its own, with
// dates: what -range takes is told by the requests and the bytes.
class RangeTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve(server_); }
  static void Serve(FakeStreamServer& server) {
    std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    list += "#EXT-X-PROGRAM-DATE-TIME:" + DateOf(0) + "\n";
    for (int i = 0; i < 1200; ++i) {
      list += "#EXTINF:1,\n" + SegName(i) + "\n";
      server.AddFile("/" + SegName(i), Body(i));
    }
    list += "#EXT-X-ENDLIST\n";
    server.AddFile("/list.m3u8", list);
  }
  static std::string Body(int seq) { return "<" + std::to_string(seq) + ">"; }
  static std::string Joined(int from, int to) {
    std::string all;
    for (int i = from; i <= to; ++i) all += Body(i);
    return all;
  }

  FakeStreamServer server_;
  ToolWorkDir work_;
};

// The segments that overlap the window, and only those, are asked for
// and joined whole, with one line that says so.
TEST_F(RangeTest, TakesTheSegmentsOfTheWindow) {
  static const struct {
    const char* range;
    int first, last;
  } cases[] = {
      {"100-130", 100, 129},
      {"1:40-2:10.5", 100, 130},
      {"19:55-", 1195, 1199},
      {"-3", 0, 2},
      {"2027-01-04T20:01:40Z-2027-01-04T20:02:10Z", 100, 129},
      {"2027-01-04T21:19:58+01:00-", 1198, 1199},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    FakeStreamServer server;
    Serve(server);
    ToolWorkDir work;
    ProcResult r = work.Fetch(server.Url(), {"-range", c.range, "-thread", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work.out()) == Joined(c.first, c.last)) << ReadFile(work.out());
    EXPECT_EQ(Asked(server), Seqs(c.first, c.last));
    EXPECT_THAT(r.out, HasSubstr("-range: whole segments " + std::to_string(c.first) + "-" +
                                 std::to_string(c.last) + " are joined as they are"));
  }
}

// Malformed times, and times beside what they do not go with, are refused
// as a bad option is (status 2) before anything is asked for; a window
// outside the playlist fails the run.
TEST_F(RangeTest, RefusedTimes) {
  static const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"-range", "130-100"}, "is not after the start"},
      {{"-range", "100"}, "-range wants START-END"},
      {{"-range", "1:75-2:00"}, "not a time"},
      {{"-range", "2027-01-04T20:00:00-"}, "-range"},
      {{"-duration", "15"}, "-duration goes with -live"},
      {{"-from", "edge"}, "-from goes with -live"},
      {{"-until", DateOf(1).c_str()}, "-until goes with -live"},
      {{"-live", "-from", "later"}, "-from wants edge, start"},
      {{"-live", "-duration", "0"}, "-duration must be more than 0"},
      {{"-live", "-duration", "1:5"}, "not a time"},
      {{"-live", "-until", "20:30"}, "not a date and time with a zone"},
      {{"-live", "-until", "2020-01-04T20:30:00Z"}, "-until 2020-01-04T20:30:00Z has passed"},
      {{"-live", "-range", "1-2"}, "-range goes with a playlist as it is listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProcResult r = work_.Fetch(server_.Url(), c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
  // -from a date needs the playlist's dates.
  server_.AddFile("/undated.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ns0.ts\n");
  ProcResult undated =
      work_.Fetch(server_.Url("/undated.m3u8"), {"-live", "-from", "2027-01-04T20:00:00Z"});
  EXPECT_EQ(undated.status, 1);
  EXPECT_THAT(undated.err, HasSubstr("-from: the playlist has no EXT-X-PROGRAM-DATE-TIME"));
  ProcResult outside = work_.Fetch(server_.Url(), {"-range", "20:00-21:00"});
  EXPECT_NE(outside.status, 0);
  EXPECT_THAT(outside.err, HasSubstr("-range selects no segment"));
  EXPECT_TRUE(Asked(server_).empty());
}


constexpr int kLiveSegments = 24;

// A live stream of real segments of a second (made once for the suite),
// dated one a second from DateOf(0): its playlist lists the last six, the
// first six at its first load and one more each second, EXT-X-ENDLIST
// once all are out.
class MediaWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(kFfmpeg, X_OK) != 0 || ::access(kFfprobe, X_OK) != 0) {
      setupError_ = "ffmpeg and ffprobe are needed (scripts/deps.sh installs them)";
      return;
    }
    media_ = std::make_unique<TempDir>();
    ProcResult r = RunProcess(
        {kFfmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
         "testsrc=duration=" + std::to_string(kLiveSegments) + ":size=160x120:rate=24", "-c:v",
         "libx264", "-preset", "ultrafast", "-g", "24", "-keyint_min", "24", "-sc_threshold",
         "0", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
         "-hls_segment_filename", media_->Join("s%d.ts"), media_->Join("made.m3u8")});
    if (r.status != 0) setupError_ = "ffmpeg failed: " + r.err;
    // An audio rendition of 2-second segments beside them.
    r = RunProcess({kFfmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                    "sine=duration=" + std::to_string(kLiveSegments), "-c:a", "aac", "-f", "hls",
                    "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_filename",
                    media_->Join("a%d.ts"), media_->Join("audio.m3u8")});
    if (r.status != 0) setupError_ = "ffmpeg failed: " + r.err;
    for (int i = 0; setupError_.empty() && i < kLiveSegments; ++i) {
      if (!FileExists(media_->Join(SegName(i)))) setupError_ = "ffmpeg made fewer segments";
    }
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    ASSERT_EQ(setupError_, "");
    Serve(server_);
  }

  // The stream on `server`, its clock started by its first load.
  void Serve(FakeStreamServer& server) {
    for (int i = 0; i < kLiveSegments; ++i) {
      server.AddFile("/" + SegName(i), ReadFile(media_->Join(SegName(i))));
    }
    auto first = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto mu = std::make_shared<std::mutex>();
    server.Handle("/live.m3u8", [first, mu](const FakeRequest& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(*mu);
      if (!*first) *first = req.at;
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(req.at - **first).count();
      const int out = std::min<int>(kLiveSegments, 6 + static_cast<int>(seconds));
      std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                         std::to_string(out - 6) + "\n#EXT-X-PROGRAM-DATE-TIME:" +
                         DateOf(out - 6) + "\n";
      for (int i = out - 6; i < out; ++i) text += "#EXTINF:1,\n" + SegName(i) + "\n";
      if (out == kLiveSegments) text += "#EXT-X-ENDLIST\n";
      res.set_content(text, "application/vnd.apple.mpegurl");
      return true;
    });
  }

  static std::string Joined(int from, int to) {
    std::string all;
    for (int i = from; i <= to; ++i) all += ReadFile(media_->Join(SegName(i)));
    return all;
  }

  // The media seconds of a file, as ffprobe reads them; -1 on a complaint.
  static double Seconds(const std::string& path) {
    ProcResult r = RunProcess({kFfprobe, "-v", "error", "-show_entries", "format=duration",
                               "-of", "default=noprint_wrappers=1:nokey=1", path});
    if (r.status != 0 || !r.err.empty() || r.out.empty()) return -1;
    return std::stod(r.out);
  }

  static std::string setupError_;
  static std::unique_ptr<TempDir> media_;
  FakeStreamServer server_;
  ToolWorkDir work_;
};

std::string MediaWindowTest::setupError_;
std::unique_ptr<TempDir> MediaWindowTest::media_;

// -from picks the first segment of the first load (the edge: three target
// durations from its end); -duration ends the recording by itself, with
// status 0, once it holds that much media, waiting for the segments that
// are not out yet.
TEST_F(MediaWindowTest, StartsWhereToldAndEndsAfterItsDuration) {
  static const struct {
    const char* from;
    const char* duration;
    int first, last;
  } cases[] = {
      {"edge", "5", 3, 7},
      {"1", "3", 2, 4},
      {"start", "2", 0, 1},
      {"2027-01-04T20:00:04.5Z", "0:03", 4, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    FakeStreamServer server;
    Serve(server);
    ToolWorkDir work;
    ProcResult r = work.Fetch(server.Url("/live.m3u8"),
                              {"-live", "-from", c.from, "-duration", c.duration, "-thread", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Asked(server), Seqs(c.first, c.last));
    EXPECT_THAT(r.err, HasSubstr("s of media recorded (-duration)"));
    EXPECT_TRUE(ReadFile(work.out()) == Joined(c.first, c.last)) << "recording differs";
    const double want = c.last - c.first + 1;
    EXPECT_NEAR(Seconds(work.out()), want, 0.5);
  }
}

// -until ends the recording at that wall-clock time as a Ctrl-C would:
// what was asked for is finished and joined, status 0.
TEST_F(MediaWindowTest, UntilEndsAtTheTime) {
  const auto until = std::chrono::system_clock::now() + std::chrono::seconds(3);
  const std::time_t t = std::chrono::system_clock::to_time_t(until);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const auto started = std::chrono::steady_clock::now();
  ProcResult r = work_.Fetch(server_.Url("/live.m3u8"), {"-live", "-until", date});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(std::string("recording stopped at ") + std::string(date, 19)));
  EXPECT_THAT(r.err, HasSubstr("(-until)"));
  // Ended by the time, not by the stream's end (24 s away).
  EXPECT_LT(took, 15);
  const std::vector<int> asked = Asked(server_);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked, Seqs(0, asked.back()));
  EXPECT_LT(asked.back(), kLiveSegments - 1);
  EXPECT_TRUE(ReadFile(work_.out()) == Joined(0, asked.back())) << "recording differs";
  EXPECT_GT(Seconds(work_.out()), 0);
}

// A remuxed output is cut at the window: it starts at 0 with the key
// frame at or before its start (one a second here) and ends at its end.
TEST_F(MediaWindowTest, RemuxedRangeIsCut) {
  std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  for (int i = 0; i < kLiveSegments; ++i) list += "#EXTINF:1,\n" + SegName(i) + "\n";
  server_.AddFile("/vod.m3u8", list + "#EXT-X-ENDLIST\n");
  // A master whose audio rendition's segments are 2 s: the output is cut
  // by the video's window, its audio with it.
  server_.AddFile("/audio.m3u8", ReadFile(media_->Join("audio.m3u8")));
  for (int i = 0; i < kLiveSegments / 2; ++i) {
    const std::string name = "a" + std::to_string(i) + ".ts";
    server_.AddFile("/" + name, ReadFile(media_->Join(name)));
  }
  server_.AddFile("/master.m3u8",
                  "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,"
                  "URI=\"audio.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=100000,AUDIO=\"a\"\n"
                  "vod.m3u8\n");
  static const struct {
    const char* playlist;
    const char* range;
    double seconds;
  } cases[] = {
      {"/vod.m3u8", "5-15", 10},
      {"/vod.m3u8", "3.5-8.25", 5.25},
      {"/vod.m3u8", "20-", 4},
      {"/master.m3u8", "5-15", 10},
      {"/master.m3u8", "3.5-8.25", 5.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.playlist) + " " + c.range);
    ToolWorkDir work;
    const std::string out = work.Join("cut.mp4");
    ProcResult r = RunTool({"-i", server_.Url(c.playlist), "-o", out, "-t", work.tmp(),
                            "-variant", "best", "-range", c.range});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("whole segments")));
    EXPECT_NEAR(Seconds(out), c.seconds, 0.1);
    ProcResult played = RunProcess({kFfmpeg, "-v", "error", "-i", out, "-f", "null", "-"});
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.err, "");
    // Each stream from 0: the audio is cut where the video is.
    ProcResult starts = RunProcess({kFfprobe, "-v", "error", "-show_entries",
                                    "stream=start_time", "-of", "csv=p=0", out});
    for (const std::string& start : Lines(starts.out)) EXPECT_NEAR(std::stod(start), 0, 0.05);
    EXPECT_EQ(Lines(starts.out).size(), std::string(c.playlist) == "/master.m3u8" ? 2u : 1u);
  }
}

}  // namespace
}  // namespace testing_support
