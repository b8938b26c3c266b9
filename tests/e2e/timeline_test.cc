// Streams shaped like server-side ad insertion: programme and ad pieces
// from different encodes, each stretch with timestamps of its own and an
// EXT-X-DISCONTINUITY between them, made by ffmpeg, served by nginx and
// read back by ffprobe and ffmpeg as a player would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/nginx.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

const char* const kFfmpeg = "/usr/bin/ffmpeg";
const char* const kFfprobe = "/usr/bin/ffprobe";

// A stretch's encode: 2 s in 1 s segments under `dir`, timestamps from
// `offset` s, video at `size` (and a tone unless !audio), MPEG-TS or fMP4,
// optionally with PIDs of its own.
struct Encode {
  std::string dir;
  std::string size;
  double offset;
  bool fmp4 = false;
  bool audio = true;
  bool video = true;
  bool otherPids = false;
  int seconds = 2;
};

std::string Make(const std::string& root, const Encode& e) {
  const std::string dir = root + "/" + e.dir;
  std::filesystem::create_directories(dir);
  const std::string d = std::to_string(e.seconds);
  std::vector<std::string> argv = {kFfmpeg, "-nostdin", "-v", "error"};
  if (e.video) {
    argv.insert(argv.end(),
                {"-f", "lavfi", "-i", "testsrc=duration=" + d + ":size=" + e.size + ":rate=25"});
  }
  if (e.audio) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=duration=" + d + ":sample_rate=48000"});
  }
  if (e.video)
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "2"});
  if (e.audio) argv.insert(argv.end(), {"-c:a", "aac"});
  argv.insert(argv.end(), {"-output_ts_offset", std::to_string(e.offset)});
  if (e.otherPids) argv.insert(argv.end(), {"-streamid", "0:0x300", "-streamid", "1:0x301"});
  argv.insert(argv.end(), {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod"});
  if (e.fmp4) {
    argv.insert(argv.end(), {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                             "-hls_segment_filename", dir + "/seg%d.m4s"});
  } else {
    argv.insert(argv.end(), {"-hls_segment_filename", dir + "/seg%d.ts"});
  }
  argv.push_back(dir + "/list.m3u8");
  ProcResult r = RunProcess(argv);
  return r.status == 0 ? "" : "ffmpeg failed: " + r.err;
}

// The media lines of encode `dir`'s playlist (EXTINF, map and segment
// URIs, prefixed with the directory).
std::string Lines(const std::string& root, const std::string& dir) {
  std::istringstream in(ReadFile(root + "/" + dir + "/list.m3u8"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXTINF")) {
      out += line + "\n";
    } else if (line.starts_with("#EXT-X-MAP:URI=\"")) {
      out += "#EXT-X-MAP:URI=\"" + dir + "/" + line.substr(16) + "\n";
    } else if (!line.empty() && line[0] != '#') {
      out += dir + "/" + line + "\n";
    }
  }
  return out;
}

// A playlist of the encodes' stretches, a discontinuity between each.
std::string Playlist(const std::string& root, const std::vector<std::string>& dirs) {
  std::string pl = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n";
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) pl += "#EXT-X-DISCONTINUITY\n";
    pl += Lines(root, dirs[i]);
  }
  return pl + "#EXT-X-ENDLIST\n";
}

struct Packet {
  std::string type;
  double pts = 0;
  double dts = -1;  // -1: not in the file (Matroska keeps none)
};

// The packets of `path` in file order, or `*error` set.
std::vector<Packet> Packets(const std::string& path, std::string* error) {
  ProcResult r = RunProcess({kFfprobe, "-v", "error", "-show_entries",
                             "packet=codec_type,pts_time,dts_time", "-of", "csv=p=0", path});
  *error = r.status == 0 ? r.err : "ffprobe failed: " + r.err;
  std::vector<Packet> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    Packet p;
    std::string pts, dts;
    std::getline(f, p.type, ',');
    std::getline(f, pts, ',');
    std::getline(f, dts, ',');
    if (pts.empty() || pts == "N/A") continue;
    p.pts = std::stod(pts);
    if (!dts.empty() && dts != "N/A") p.dts = std::stod(dts);
    out.push_back(p);
  }
  return out;
}

double Duration(const std::string& path) {
  ProcResult r = RunProcess(
      {kFfprobe, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
  return r.out.empty() ? -1 : std::stod(r.out);
}

// What a player finds wrong in decoding all of `path`: ffmpeg's errors.
std::string DecodeErrors(const std::string& path) {
  ProcResult r = RunProcess({kFfmpeg, "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  return r.status == 0 ? r.err : "status " + std::to_string(r.status) + ": " + r.err;
}

// Checks `out` as a player would: one timeline (each stream's decode
// times rise; where the file keeps none, its times never fall back by
// more than the reordering of pictures), every frame (25 a second of `seconds`), its duration that
// of the playlist, no decode error, and at the start of each stretch
// (every `stretch` seconds) its sound within 40 ms of its picture.
void ExpectOneTimeline(const std::string& out, double seconds, double stretch, bool audio) {
  SCOPED_TRACE(out);
  std::string error;
  const std::vector<Packet> packets = Packets(out, &error);
  ASSERT_EQ(error, "");
  std::map<std::string, double> last;
  std::map<std::string, double> latest;
  std::map<std::string, int> count;
  for (const Packet& p : packets) {
    if (p.dts >= 0 && last.contains(p.type)) {
      EXPECT_GT(p.dts, last[p.type]) << p.type << " at " << p.pts;
    }
    if (latest.contains(p.type))
      EXPECT_GT(p.pts, latest[p.type] - 0.2) << p.type << " at " << p.pts;
    last[p.type] = p.dts;
    latest[p.type] = std::max(latest[p.type], p.pts);
    ++count[p.type];
  }
  EXPECT_EQ(count["video"], static_cast<int>(std::lround(seconds * 25)));
  EXPECT_NEAR(Duration(out), seconds, 0.1);
  EXPECT_EQ(DecodeErrors(out), "");
  if (!audio) return;
  EXPECT_GT(count["audio"], 0);
  for (double at = 0; at < seconds - 0.5; at += stretch) {
    double video = 1e9, sound = 1e9;
    for (const Packet& p : packets) {
      if (p.pts < at - 0.05) continue;
      double& first = p.type == "video" ? video : sound;
      first = std::min(first, p.pts);
    }
    EXPECT_NEAR(sound, video, 0.04) << "stretch at " << at;
  }
}

class TimelineTest : public NginxStreamTest {
 protected:
  TimelineTest() : NginxStreamTest("show.mp4") {}

  static void SetUpTestSuite() {
    StartNginx();
    if (::access(kFfmpeg, X_OK) != 0 || ::access(kFfprobe, X_OK) != 0) {
      setupError_ = "ffmpeg and ffprobe are needed (scripts/deps.sh installs them)";
      return;
    }
    const std::string root = Path("");
    const std::vector<Encode> encodes = {
        {"prog", "320x240", 10},
        {"ad", "320x240", 500},
        {"pids", "320x240", 800, false, true, true, true},
        {"small", "160x120", 1200},
        {"fprog", "320x240", 10, true},
        {"fad", "320x240", 500, true},
        {"five", "320x240", 0, true, true, true, false, 5},
        {"six", "320x240", 10, false, true, true, false, 6},
        {"vprog", "320x240", 10, false, false},
        {"vad", "320x240", 500, false, false},
        {"aprog", "", 10, false, true, false},
        {"aad", "", 500.3, false, true, false},
        // A minute before the 33-bit wrap (ffmpeg's muxer adds 1.4 s): the
        // picture starts just over it, the sound 0.6 s later just under.
        {"wvid", "320x240", 95382.0, false, false},
        {"waud", "", 95382.6, false, true, false},
    };
    for (const Encode& e : encodes) {
      if (setupError_.empty()) setupError_ = Make(root, e);
    }
  }
  void SetUp() override {
    NginxStreamTest::SetUp();
    ASSERT_EQ(setupError_, "");
  }

  static std::string setupError_;
};

std::string TimelineTest::setupError_;

// Each stretch goes right after the one before, into .mp4 and .mkv: new
// timestamps, new PIDs, another picture size (carried in the stream of a
// transport stream), a new map of fMP4 segments, and a separate audio
// rendition with discontinuities of its own.
TEST_F(TimelineTest, DiscontinuitiesMakeOneTimeline) {
  const std::string root = Path("");
  struct Case {
    const char* name;
    std::vector<std::string> stretches;
  } cases[] = {
      {"timestamps", {"prog", "ad", "prog"}},
      {"pids", {"prog", "pids", "prog"}},
      {"size", {"prog", "small", "prog"}},
      {"fmp4", {"fprog", "fad", "fprog"}},
  };
  for (const Case& c : cases) {
    WriteFile(Path(std::string(c.name) + ".m3u8"), Playlist(root, c.stretches));
    for (const char* ext : {"mp4", "mkv"}) {
      SCOPED_TRACE(std::string(c.name) + " into " + ext);
      ToolWorkDir work(std::string("show.") + ext);
      ProcResult r = work.Fetch(Url(std::string(c.name) + ".m3u8"));
      ASSERT_EQ(r.status, 0) << r.err;
      ExpectOneTimeline(work.out(), 6.0, 2.0, true);
    }
  }
  WriteFile(Path("v.m3u8"), Playlist(root, {"vprog", "vad", "vprog"}));
  WriteFile(Path("a.m3u8"), Playlist(root, {"aprog", "aad", "aprog"}));
  WriteFile(Path("master.m3u8"),
            "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\","
            "DEFAULT=YES,URI=\"a.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=500000,CODECS=\"avc1.64000d,"
            "mp4a.40.2\",RESOLUTION=320x240,AUDIO=\"aud\"\nv.m3u8\n");
  for (const char* ext : {"mp4", "mkv"}) {
    SCOPED_TRACE(std::string("separate audio into ") + ext);
    ToolWorkDir work(std::string("show.") + ext);
    ProcResult r = work.Fetch(Url("master.m3u8"), {"-variant", "best"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectOneTimeline(work.out(), 6.0, 2.0, true);
  }
}

// A video and its audio rendition 0.6 s apart just before the 33-bit wrap
// are unwrapped as one: the audio starts 0.6 s after the picture, not a
// wrap (26.5 hours) before or after it.
TEST_F(TimelineTest, RenditionsBeforeTheWrapStayInStep) {
  WriteFile(Path("wrap.m3u8"),
            "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\","
            "DEFAULT=YES,URI=\"waud/list.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=500000,CODECS=\""
            "avc1.64000d,mp4a.40.2\",RESOLUTION=320x240,AUDIO=\"aud\"\nwvid/list.m3u8\n");
  for (const char* ext : {"mp4", "mkv"}) {
    SCOPED_TRACE(ext);
    ToolWorkDir work(std::string("show.") + ext);
    ProcResult r = work.Fetch(Url("wrap.m3u8"), {"-variant", "best"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string error;
    double video = 1e12, sound = 1e12;
    for (const Packet& p : Packets(work.out(), &error)) {
      (p.type == "video" ? video : sound) = std::min(p.type == "video" ? video : sound, p.pts);
    }
    ASSERT_EQ(error, "");
    EXPECT_LT(video, 0.1);
    EXPECT_NEAR(sound - video, 0.6, 0.05);
    EXPECT_LT(Duration(work.out()), 3.0);
    EXPECT_EQ(DecodeErrors(work.out()), "");
  }
}

// Segments left out on request (-noads: an ad break marked in one
// continuous encode) leave a hole in its timestamps: the timeline closes
// over it as over a discontinuity, and the output is the programme alone.
TEST_F(TimelineTest, AHoleLeftOutClosesLikeADiscontinuity) {
  std::istringstream in(Lines(Path(""), "six"));
  std::string pl = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n";
  int segment = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXTINF")) {
      if (segment == 2) pl += "#EXT-X-CUE-OUT:DURATION=2\n";
      if (segment == 4) pl += "#EXT-X-CUE-IN\n";
      ++segment;
    }
    pl += line + "\n";
  }
  WriteFile(Path("ads.m3u8"), pl + "#EXT-X-ENDLIST\n");
  for (const char* ext : {"mp4", "mkv"}) {
    SCOPED_TRACE(ext);
    ToolWorkDir work(std::string("show.") + ext);
    ProcResult r = work.Fetch(Url("ads.m3u8"), {"-noads"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectOneTimeline(work.out(), 4.0, 2.0, true);
  }
}

// -split: a playable file per stretch, each with its own timeline from 0.
TEST_F(TimelineTest, SplitGivesAFilePerStretch) {
  const std::string root = Path("");
  struct Case {
    const char* name;
    std::vector<std::string> stretches;
    const char* ext;
  } cases[] = {
      {"split-ts", {"prog", "small", "pids"}, "mp4"},
      {"split-fmp4", {"fprog", "fad"}, "mkv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path(std::string(c.name) + ".m3u8"), Playlist(root, c.stretches));
    ToolWorkDir work(std::string("show.") + c.ext);
    ProcResult r = work.Fetch(Url(std::string(c.name) + ".m3u8"), {"-split"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(work.out()));
    for (size_t i = 1; i <= c.stretches.size(); ++i) {
      const std::string part = work.Join("show." + std::to_string(i) + "." + c.ext);
      ExpectOneTimeline(part, 2.0, 2.0, true);
      std::string error;
      const std::vector<Packet> packets = Packets(part, &error);
      ASSERT_FALSE(packets.empty());
      EXPECT_LT(packets.front().pts, 0.1);
    }
    EXPECT_FALSE(std::filesystem::exists(
        work.Join("show." + std::to_string(c.stretches.size() + 1) + "." + c.ext)));
  }
}

// A transport stream into .ts stays byte for byte what was fetched, and
// says that it keeps the source's discontinuities.
TEST_F(TimelineTest, ByteExactJoinKeepsTheDiscontinuities) {
  const std::string root = Path("");
  WriteFile(Path("exact.m3u8"), Playlist(root, {"prog", "ad"}));
  ToolWorkDir work("show.ts");
  ProcResult r = work.Fetch(Url("exact.m3u8"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (const char* dir : {"prog", "ad"}) {
    for (int i = 0; i < 2; ++i)
      want += ReadFile(Path(std::string(dir) + "/seg" + std::to_string(i) + ".ts"));
  }
  EXPECT_TRUE(ReadFile(work.out()) == want) << "output differs";
  EXPECT_NE(r.out.find("the file carries the source's discontinuities (timestamps start again "
                       "at each); an output named .mkv or .mp4 gives one timeline"),
            std::string::npos)
      << r.out;
}

// A fragment that is not media (an error page served with 200, a moof of
// a broken size) fails the join naming it: no file with a fifth of its
// pictures missing, and no -resume offered, which would fail the same way.
TEST_F(TimelineTest, DamagedFragmentFailsTheJoin) {
  const std::string good = ReadFile(Path("five/seg2.m4s"));
  std::string broken = good;
  broken.replace(0, 4, std::string("\x7f\xff\xff\xf0", 4));
  const std::string lines = Lines(Path(""), "five");
  for (const std::string& bad :
       {std::string("<!DOCTYPE html><html><body>busy</body></html>\n"), broken}) {
    WriteFile(Path("five/bad2.m4s"), bad);
    std::string pl =
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n" + lines + "#EXT-X-ENDLIST\n";
    pl.replace(pl.find("five/seg2.m4s"), 13, "five/bad2.m4s");
    WriteFile(Path("damaged.m3u8"), pl);
    for (const char* ext : {"ts", "mkv"}) {
      SCOPED_TRACE(std::string(ext) + (bad == broken ? " broken moof" : " error page"));
      ToolWorkDir work(std::string("show.") + ext);
      ProcResult r = work.Fetch(Url("damaged.m3u8"));
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("join failed: remux: video: segment 2: no media in it could be read"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("no -resume can join them"), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(work.out()));
    }
  }
}

// A master joined onto a pipe (-o -): the writer tells the remux where
// each segment begins, so that each stretch of the video and of its
// separate audio is read by a demuxer of its own and placed after the one
// before, as in a file; and a fragment with nothing readable in it fails
// the run, naming it, instead of a stream that lacks its pictures.
TEST_F(TimelineTest, PipedJoinMakesOneTimeline) {
  const std::string root = Path("");
  const std::string media = "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\","
                            "LANGUAGE=\"en\",DEFAULT=YES,URI=\"pa.m3u8\"\n#EXT-X-STREAM-INF:"
                            "BANDWIDTH=500000,CODECS=\"avc1.64000d,mp4a.40.2\",RESOLUTION=320x240,"
                            "AUDIO=\"aud\"\n";
  WriteFile(Path("pv.m3u8"), Playlist(root, {"vprog", "vad", "vprog"}));
  WriteFile(Path("pa.m3u8"), Playlist(root, {"aprog", "aad", "aprog"}));
  WriteFile(Path("piped.m3u8"), media + "pv.m3u8\n");
  {
    ToolWorkDir work("show.ts");
    std::filesystem::create_directories(work.tmp());
    ProcResult r = RunTool({"-i", Url("piped.m3u8"), "-variant", "best", "-o", "-", "-t",
                            work.tmp()});
    ASSERT_EQ(r.status, 0) << r.err;
    WriteFile(work.out(), r.out);
    ExpectOneTimeline(work.out(), 6.0, 2.0, true);
  }
  // A variant with its sound inside (two audio streams beside the
  // rendition's, so every picture and no decode error is what is checked):
  // new PIDs after a break, and fMP4 whose discontinuity brings no map of
  // its own, read under the map that came through the pipe before.
  std::string pfive = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n" +
                      Lines(Path(""), "five") + "#EXT-X-ENDLIST\n";
  pfive.insert(pfive.rfind("#EXTINF", pfive.find("five/seg2.m4s")), "#EXT-X-DISCONTINUITY\n");
  WriteFile(Path("pfive.m3u8"), pfive);
  WriteFile(Path("ppids.m3u8"), Playlist(root, {"prog", "pids", "prog"}));
  for (const auto& [name, pictures] : {std::pair<std::string, int>{"pfive", 125}, {"ppids", 150}}) {
    SCOPED_TRACE(name);
    WriteFile(Path(name + "-master.m3u8"), media + name + ".m3u8\n");
    ToolWorkDir work("show.ts");
    std::filesystem::create_directories(work.tmp());
    ProcResult r = RunTool({"-i", Url(name + "-master.m3u8"), "-variant", "best", "-o", "-",
                            "-t", work.tmp()});
    ASSERT_EQ(r.status, 0) << r.err;
    WriteFile(work.out(), r.out);
    std::string error;
    int got = 0;
    for (const Packet& p : Packets(work.out(), &error)) got += p.type == "video";
    EXPECT_EQ(error, "");
    EXPECT_EQ(got, pictures);
    EXPECT_EQ(DecodeErrors(work.out()), "");
  }
  // The video's third segment is an error page, then a moof of a broken
  // size, beside the same audio.
  const std::string good = ReadFile(Path("five/seg2.m4s"));
  std::string broken = good;
  broken.replace(0, 4, std::string("\x7f\xff\xff\xf0", 4));
  const std::string lines = Lines(Path(""), "five");
  for (const std::string& bad :
       {std::string("<!DOCTYPE html><html><body>busy</body></html>\n"), broken}) {
    SCOPED_TRACE(bad == broken ? "broken moof" : "error page");
    WriteFile(Path("five/pbad2.m4s"), bad);
    std::string pl =
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n" + lines + "#EXT-X-ENDLIST\n";
    pl.replace(pl.find("five/seg2.m4s"), 13, "five/pbad2.m4s");
    WriteFile(Path("pdamaged.m3u8"), pl);
    WriteFile(Path("pdamaged-master.m3u8"), media + "pdamaged.m3u8\n");
    ToolWorkDir work("show.ts");
    std::filesystem::create_directories(work.tmp());
    ProcResult r = RunTool({"-i", Url("pdamaged-master.m3u8"), "-variant", "best", "-o", "-",
                            "-t", work.tmp()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("remux: video: segment 2: no media in it could be read"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace testing_support
