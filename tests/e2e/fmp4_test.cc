// Fragmented-MP4 streams (EXT-X-MAP) end to end: streams made by ffmpeg,
// served by nginx, downloaded by the built tool and read back by ffprobe.

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/nginx.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

const std::string kKey = "fmp4-test-key-16";
const char* const kFfmpeg = "/usr/bin/ffmpeg";
const char* const kFfprobe = "/usr/bin/ffprobe";

// Encodes a test picture (and a tone, with `audio`) of `seconds` into an
// fMP4 HLS stream in `dir`: list.m3u8, init.mp4 and seg<n>.m4s, or with
// `singleFile` one list.m4s that the playlist names by byte ranges.
std::string MakeStream(const std::string& dir, const std::string& size, int seconds,
                       bool audio, bool singleFile) {
  std::filesystem::create_directories(dir);
  const std::string d = std::to_string(seconds);
  std::vector<std::string> argv = {kFfmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc=duration=" + d + ":size=" + size + ":rate=25"};
  if (audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=duration=" + d});
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25"});
  if (audio) argv.insert(argv.end(), {"-c:a", "aac"});
  argv.insert(argv.end(), {"-f", "hls", "-hls_segment_type", "fmp4", "-hls_time", "1",
                           "-hls_playlist_type", "vod", "-hls_fmp4_init_filename", "init.mp4"});
  if (singleFile) {
    argv.insert(argv.end(), {"-hls_flags", "single_file"});
  } else {
    argv.insert(argv.end(), {"-hls_segment_filename", dir + "/seg%d.m4s"});
  }
  argv.push_back(dir + "/list.m3u8");
  ProcResult r = RunProcess(argv);
  return r.status == 0 ? "" : "ffmpeg failed: " + r.err;
}

// The segment URIs of a playlist, in order.
std::vector<std::string> SegmentUris(const std::string& playlist) {
  std::vector<std::string> uris;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') uris.push_back(line);
  }
  return uris;
}

// What ffprobe reads from a media file: "nb_streams=<n> duration=<s>".
struct Probe {
  int streams = -1;
  double duration = -1;
  std::string error;
};

Probe ProbeFile(const std::string& path) {
  Probe p;
  ProcResult r = RunProcess({kFfprobe, "-v", "error", "-show_entries",
                             "format=nb_streams,duration", "-of", "default=noprint_wrappers=1",
                             path});
  p.error = r.err;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("nb_streams=")) p.streams = std::stoi(line.substr(11));
    if (line.starts_with("duration=")) p.duration = std::stod(line.substr(9));
  }
  return p;
}

// Streams made once for the suite, served by one nginx: "a/" (video and
// audio, 4 s), "single/" (the same as one file with byte ranges) and "b/"
// (video only, another size, 2 s).
class Fmp4Test : public NginxStreamTest {
 protected:
  Fmp4Test() : NginxStreamTest("out.mp4") {}

  static void SetUpTestSuite() {
    StartNginx();
    if (::access(kFfmpeg, X_OK) != 0 || ::access(kFfprobe, X_OK) != 0) {
      setupError_ = "ffmpeg and ffprobe are needed (scripts/deps.sh installs them)";
      return;
    }
    setupError_ = MakeStream(Path("a"), "160x120", 4, true, false);
    if (setupError_.empty()) {
      setupError_ = MakeStream(Path("single"), "160x120", 4, true, true);
    }
    if (setupError_.empty()) {
      setupError_ = MakeStream(Path("b"), "320x240", 2, false, false);
    }
  }
  void SetUp() override {
    NginxStreamTest::SetUp();
    ASSERT_EQ(setupError_, "");
  }

  // The bytes of stream `dir` as one clear file: init, then the segments.
  static std::string Joined(const std::string& dir) {
    std::string all = ReadFile(Path(dir + "/init.mp4"));
    for (const std::string& uri : SegmentUris(ReadFile(Path(dir + "/list.m3u8")))) {
      all += ReadFile(Path(dir + "/" + uri));
    }
    return all;
  }

  // Downloads `playlistUrl` and returns the output file's path.
  std::string Download(const std::string& playlistUrl, ProcResult* r) {
    *r = work_.Fetch(playlistUrl, {"-thread", "3"});
    EXPECT_TRUE(std::filesystem::is_empty(work_.tmp())) << "temporary files left";
    return work_.out();
  }

  static std::string setupError_;
};

std::string Fmp4Test::setupError_;

// Writes into "<name>/" the segments and map of "a/" encrypted with AES-128
// under one key tag before the map tag, with IV `iv` ("" = none given: the
// map then takes the first segment's sequence-number IV).
void MakeEncryptedCopy(const std::string& from, const std::string& to, const std::string& iv) {
  std::filesystem::create_directories(to);
  WriteFile(to + "/key.bin", kKey);
  const std::vector<std::string> uris = SegmentUris(ReadFile(from + "/list.m3u8"));
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n"
                         "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"";
  if (!iv.empty()) playlist += ",IV=0x" + Hex(iv);
  playlist += "\n#EXT-X-MAP:URI=\"init.mp4\"\n";
  WriteFile(to + "/init.mp4",
            EncryptAes128Cbc(ReadFile(from + "/init.mp4"), kKey, iv.empty() ? SequenceIv(0) : iv));
  for (size_t i = 0; i < uris.size(); ++i) {
    WriteFile(to + "/" + uris[i], EncryptAes128Cbc(ReadFile(from + "/" + uris[i]), kKey,
                                                  iv.empty() ? SequenceIv(i) : iv));
    playlist += "#EXTINF:1.000000,\n" + uris[i] + "\n";
  }
  WriteFile(to + "/list.m3u8", playlist + "#EXT-X-ENDLIST\n");
}

TEST_F(Fmp4Test, StreamsPlayAfterDownload) {
  MakeEncryptedCopy(Path("a"), Path("enc"), "");
  MakeEncryptedCopy(Path("a"), Path("enc-iv"), "explicit-iv-0123");
  static const struct {
    const char* name;
    const char* playlist;
    const char* same;  // the stream whose clear bytes the output must equal
  } cases[] = {
      {"clear, separate files", "a/list.m3u8", "a"},
      {"one file with byte ranges", "single/list.m3u8", "single"},
      {"AES-128, map with the first segment's IV", "enc/list.m3u8", "a"},
      {"AES-128 with an explicit IV", "enc-iv/list.m3u8", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult r;
    std::string out = Download(Url(c.playlist), &r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string want = std::string(c.same) == "single" ? ReadFile(Path("single/list.m4s"))
                                                             : Joined(c.same);
    EXPECT_TRUE(ReadFile(out) == want) << "output differs";
    Probe p = ProbeFile(out);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.streams, 2);
    EXPECT_NEAR(p.duration, 4.0, 0.5);
  }
}

// A stream whose map changes mid-way, joined byte for byte (a name that
// asks for no container), gets each map in front of the segment it
// applies to; a map that comes back is written again but fetched once.
// Into .mp4 it is remuxed, and a map that changes the picture's size,
// which MP4 segments carry only in their map, fails the join naming the
// stretch, instead of a file with maps in the middle of it.
TEST_F(Fmp4Test, MapChangesMidway) {
  const std::vector<std::string> a = SegmentUris(ReadFile(Path("a/list.m3u8")));
  const std::vector<std::string> b = SegmentUris(ReadFile(Path("b/list.m3u8")));
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n"
                         "#EXT-X-MAP:URI=\"a/init.mp4\"\n";
  std::string want = ReadFile(Path("a/init.mp4"));
  for (const std::string& uri : a) {
    playlist += "#EXTINF:1.0,\na/" + uri + "\n";
    want += ReadFile(Path("a/" + uri));
  }
  playlist += "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"b/init.mp4\"\n";
  want += ReadFile(Path("b/init.mp4"));
  for (const std::string& uri : b) {
    playlist += "#EXTINF:1.0,\nb/" + uri + "\n";
    want += ReadFile(Path("b/" + uri));
  }
  playlist += "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"a/init.mp4\"\n#EXTINF:1.0,\na/" + a[0] +
              "\n#EXT-X-ENDLIST\n";
  want += ReadFile(Path("a/init.mp4")) + ReadFile(Path("a/" + a[0]));
  WriteFile(Path("mixed.m3u8"), playlist);

  ToolWorkDir plain("out");
  ProcResult r = plain.Fetch(Url("mixed.m3u8"), {"-thread", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(plain.out()) == want) << "output differs";
  int mapFetches = 0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    mapFetches += line.find("] downloading map ") != std::string::npos;
  }
  EXPECT_EQ(mapFetches, 2);
  EXPECT_NE(r.out.find("the file carries the source's discontinuities"), std::string::npos)
      << r.out;
  // The joined file still reads as media.
  Probe p = ProbeFile(plain.out());
  EXPECT_EQ(p.error, "");

  r = work_.Fetch(Url("mixed.m3u8"), {"-thread", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("join failed: remux: video: the stretch from segment " +
                       std::to_string(a.size()) + " turns 160x120 into 320x240"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("no -resume can join them"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(work_.out()));
}

}  // namespace
}  // namespace testing_support
