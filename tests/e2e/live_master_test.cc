// Recording a live master playlist: the chosen video with its audio (and
// subtitles), each reloading its own playlist, into one file or a stream
// on a pipe, ended together by EXT-X-ENDLIST or by Ctrl-C. A server that
// slides a window over segments ffmpeg made, read back by ffprobe.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/media_stream.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

const char* const kFfmpeg = "/usr/bin/ffmpeg";
const char* const kFfprobe = "/usr/bin/ffprobe";

// The media playlists of the master made by MakeRenditionsMaster, served
// live.
const char* const kPlaylists[] = {"/0/list.m3u8", "/1/list.m3u8", "/2/list.m3u8",
                                  "/English/list.m3u8", "/French/list.m3u8",
                                  "/0/list_vtt.m3u8"};

// "video,h264,;audio,aac,eng;": type, codec and language of each stream.
std::string Summary(const std::vector<ProbedStream>& streams) {
  std::string out;
  for (const ProbedStream& s : streams) {
    out += s.type + "," + s.codec + "," + (s.language == "und" ? "" : s.language) + ";";
  }
  return out;
}

// One media playlist's entries: its EXTINF line and its URI.
struct Entry {
  std::string extinf;
  std::string uri;
};

std::vector<Entry> EntriesOf(const std::string& text) {
  std::vector<Entry> out;
  std::istringstream in(text);
  std::string extinf;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXTINF:")) extinf = line;
    if (!line.empty() && line[0] != '#') out.push_back({extinf, line});
  }
  // ffmpeg's last segment holds what is left over: a few milliseconds.
  if (!out.empty() && std::stod(out.back().extinf.substr(8)) < 0.5) out.pop_back();
  return out;
}

// Every media playlist of the master as a live one, on one clock that
// starts at the first request of any of them: three segments listed at
// first, two more a second (faster than real time, so that a recording
// takes a few seconds), the last six listed, and EXT-X-ENDLIST once all
// are out (unless `endless`: then the last ones stay listed).
class LiveMaster {
 public:
  LiveMaster(FakeStreamServer& server, const std::string& dir, bool endless)
      : endless_(endless) {
    for (const char* path : kPlaylists) {
      const std::string text = ReadFile(dir + path);
      entries_.emplace_back(EntriesOf(text));
      const std::vector<Entry>& entries = entries_.back();
      server.Handle(path, [this, &entries](const FakeRequest& req, httplib::Response& res) {
        res.set_content(Window(entries, req.at), "application/vnd.apple.mpegurl");
        return true;
      });
    }
  }

 private:
  std::string Window(const std::vector<Entry>& entries, std::chrono::steady_clock::time_point at) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      started_ = true;
      first_ = at;
    }
    const auto halves = std::chrono::duration_cast<std::chrono::milliseconds>(at - first_) /
                        std::chrono::milliseconds(500);
    const int all = static_cast<int>(entries.size());
    const int out = std::min(all, 3 + static_cast<int>(halves));
    const int from = std::max(0, out - 6);
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
    text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(from) + "\n";
    for (int i = from; i < out; ++i) {
      text += entries[static_cast<size_t>(i)].extinf + "\n" + entries[static_cast<size_t>(i)].uri +
              "\n";
    }
    if (out == all && !endless_) text += "#EXT-X-ENDLIST\n";
    return text;
  }

  const bool endless_;
  std::deque<std::vector<Entry>> entries_;
  std::mutex mu_;
  bool started_ = false;                         // guarded by mu_
  std::chrono::steady_clock::time_point first_;  // guarded by mu_
};

// A stream of ten seconds in 1-second segments, made once for the suite.
class LiveMasterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(kFfmpeg, X_OK) != 0 || ::access(kFfprobe, X_OK) != 0) {
      setupError_ = "ffmpeg and ffprobe are needed (scripts/deps.sh installs them)";
      return;
    }
    media_ = std::make_unique<TempDir>();
    setupError_ = MakeRenditionsMaster(media_->Join("r"), 10);
  }
  static void TearDownTestSuite() { media_.reset(); }

  void SetUp() override {
    ASSERT_EQ(setupError_, "");
    const std::string dir = media_->Join("r");
    for (const char* sub : {"0", "1", "2", "English", "French"}) {
      for (const auto& f : std::filesystem::directory_iterator(dir + "/" + sub)) {
        const std::string name = f.path().filename().string();
        if (name.ends_with(".m3u8")) continue;
        server_.AddFile("/" + std::string(sub) + "/" + name, ReadFile(f.path().string()));
      }
    }
    server_.AddFile("/master.m3u8", ReadFile(dir + "/master.m3u8"));
  }

  LiveMaster Serve(bool endless) { return LiveMaster(server_, media_->Join("r"), endless); }

  static std::vector<ProbedStream> Probe(const std::string& path, const std::string& input = "") {
    std::string err;
    auto streams = ProbeStreams(path, &err, input);
    EXPECT_EQ(err, "") << path;
    return streams;
  }

  // What ffmpeg says decoding the whole of a file: "" for nothing.
  static std::string DecodeErrors(const std::string& path) {
    ProcResult r = RunProcess({kFfmpeg, "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
    return r.status == 0 ? r.err : "status " + std::to_string(r.status) + ": " + r.err;
  }

  // The segment requests for the files below `dir`.
  int SegmentsAsked(const std::string& dir) const {
    int n = 0;
    for (const FakeRequest& req : server_.Requests()) {
      n += req.path.starts_with(dir) && !req.path.ends_with(".m3u8");
    }
    return n;
  }

  static std::string setupError_;
  static std::unique_ptr<TempDir> media_;
  FakeStreamServer server_;
  ToolWorkDir work_{"rec.mp4"};
};

std::string LiveMasterTest::setupError_;
std::unique_ptr<TempDir> LiveMasterTest::media_;

// Ctrl-C ends the video and its audio at the same media time: one file
// that plays, with both, their durations at most a segment apart; the
// audio's playlist was reloaded as the video's was.
TEST_F(LiveMasterTest, InterruptEndsVideoAndAudioTogether) {
  LiveMaster live = Serve(true);
  std::vector<std::string> args = work_.FetchArgs(server_.Url("/master.m3u8"));
  args.insert(args.end(), {"-live", "-variant", "best", "-thread", "2"});
  RunOptions options;
  options.timeoutSeconds = 30;
  ToolProcess tool(args, options);
  ASSERT_TRUE(tool.ok());
  for (int i = 0; i < 1500 && SegmentsAsked("/2/") < 7; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(SegmentsAsked("/2/"), 7);
  tool.Signal(SIGINT);
  ProcResult r = tool.Wait();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(server_.Count("/English/list.m3u8"), 3) << "the audio was not reloaded";
  EXPECT_EQ(server_.Count("/French/list.m3u8"), 0);
  auto streams = Probe(work_.out());
  ASSERT_EQ(Summary(streams), "video,h264,;audio,aac,eng;") << r.err;
  EXPECT_GE(streams[0].seconds, 3.0);
  EXPECT_LE(std::abs(streams[0].seconds - streams[1].seconds), 1.05)
      << streams[0].seconds << " against " << streams[1].seconds;
  EXPECT_EQ(DecodeErrors(work_.out()), "");
  EXPECT_TRUE(std::filesystem::is_empty(work_.tmp()));
}

// Until EXT-X-ENDLIST, every audio and the subtitles beside the video, into
// Matroska: every track there, the video and audio of the whole stream.
TEST_F(LiveMasterTest, EveryRenditionIntoMatroska) {
  LiveMaster live = Serve(false);
  const std::string out = work_.Join("rec.mkv");
  std::vector<std::string> args = {"-i", server_.Url("/master.m3u8"), "-o", out, "-t",
                                   work_.tmp(), "-live", "-variant", "1", "-audio", "all",
                                   "-subs", "all", "-q"};
  RunOptions options;
  options.timeoutSeconds = 30;
  ProcResult r = RunTool(args, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto streams = Probe(out);
  ASSERT_EQ(Summary(streams), "video,h264,;audio,aac,eng;audio,aac,fre;subtitle,webvtt,eng;");
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(streams[i].seconds, 10.0, 1.05) << i;
  EXPECT_EQ(DecodeErrors(out), "");
}

// On a pipe: the video and its audio remuxed as they arrive, a stream
// ffprobe reads both from.
TEST_F(LiveMasterTest, JoinedStreamOnAPipe) {
  LiveMaster live = Serve(false);
  std::filesystem::create_directories(work_.tmp());
  RunOptions options;
  options.timeoutSeconds = 30;
  ProcResult r = RunTool({"-i", server_.Url("/master.m3u8"), "-o", "-", "-t", work_.tmp(),
                          "-live", "-variant", "best", "-q"},
                         options);
  ASSERT_EQ(r.status, 0) << r.err;
  auto streams = Probe("-", r.out);
  ASSERT_EQ(Summary(streams), "video,h264,;audio,aac,eng;");
  EXPECT_NEAR(streams[0].seconds, streams[1].seconds, 1.05);
}

}  // namespace
}  // namespace testing_support
