// Master playlists end to end: streams with several variants and a
// separate audio rendition made by ffmpeg, served by nginx, listed and
// downloaded by the built tool, read back by ffprobe.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/nginx.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

const char* const kFfmpeg = "/usr/bin/ffmpeg";
const char* const kFfprobe = "/usr/bin/ffprobe";

// Runs ffmpeg on a test picture and a tone of 3 seconds with `args` after
// the inputs; "" when it worked, else why not.
std::string Ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kFfmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc=duration=3:size=320x240:rate=25", "-f", "lavfi",
                                   "-i", "sine=duration=3"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcResult r = RunProcess(argv);
  return r.status == 0 ? "" : "ffmpeg failed: " + r.err;
}

// The HLS output options every stream shares; `dir` gets master.m3u8 and a
// directory per entry of the stream map.
std::vector<std::string> HlsOutput(const std::string& dir, const std::string& streamMap,
                                   const std::string& segmentName) {
  return {"-f",          "hls",
          "-hls_time",   "1",
          "-hls_playlist_type", "vod",
          "-master_pl_name", "master.m3u8",
          "-var_stream_map", streamMap,
          "-hls_segment_filename", dir + "/%v/" + segmentName,
          dir + "/%v/list.m3u8"};
}

// Lines of a text that are not empty.
std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// What ffprobe finds in a file: one "codec,type[,width,height]" per stream,
// in stream order.
std::vector<std::string> Streams(const std::string& path) {
  ProcResult r = RunProcess({kFfprobe, "-v", "error", "-show_entries",
                             "stream=index,codec_name,codec_type,width,height", "-of",
                             "compact=p=0", path});
  if (r.status != 0) return {"ffprobe failed: " + r.err};
  // "index=0|codec_name=h264|codec_type=video|width=480|height=360"; a
  // transport stream's programs list their streams once more.
  std::map<int, std::string> streams;
  for (const std::string& line : NonEmptyLines(r.out)) {
    std::istringstream fields(line);
    int index = -1;
    std::string values;
    for (std::string field; std::getline(fields, field, '|');) {
      const std::string value = field.substr(field.find('=') + 1);
      if (field.starts_with("index=")) {
        index = std::stoi(value);
        continue;
      }
      if (!values.empty()) values += ',';
      values += value;
    }
    streams[index] = values;
  }
  std::vector<std::string> out;
  for (const auto& [index, values] : streams) out.push_back(values);
  return out;
}

// Three streams made once for the suite, served by one nginx:
//  split/   three video variants (160x120, 320x240, 480x360, in rising
//           bandwidth) sharing the audio group "group_aud", whose one
//           rendition, english/, is the default;
//  muxed/   two variants with the audio inside (160x120, 320x240);
//  fmp4/    one fragmented-MP4 video variant and its audio rendition, 1/.
class VariantsTest : public NginxStreamTest {
 protected:
  static void SetUpTestSuite() {
    StartNginx();
    if (::access(kFfmpeg, X_OK) != 0 || ::access(kFfprobe, X_OK) != 0) {
      setupError_ = "ffmpeg and ffprobe are needed (scripts/deps.sh installs them)";
      return;
    }
    std::vector<std::string> split = {
        "-filter_complex",
        "[0:v]split=3[a][b][c];[a]scale=160:120[v0];[b]scale=320:240[v1];"
        "[c]scale=480:360[v2]",
        "-map", "[v0]", "-map", "[v1]", "-map", "[v2]", "-map", "1:a",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
        "-b:v:0", "100k", "-b:v:1", "300k", "-b:v:2", "600k", "-c:a", "aac", "-b:a", "64k"};
    auto out = HlsOutput(Path("split"),
                         "v:0,agroup:aud v:1,agroup:aud v:2,agroup:aud "
                         "a:0,agroup:aud,default:yes,name:english",
                         "seg%d.ts");
    split.insert(split.end(), out.begin(), out.end());
    setupError_ = Ffmpeg(split);

    std::vector<std::string> muxed = {
        "-filter_complex", "[0:v]split=2[a][b];[a]scale=160:120[v0];[b]scale=320:240[v1]",
        "-map", "[v0]", "-map", "[v1]", "-map", "1:a", "-map", "1:a",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
        "-b:v:0", "100k", "-b:v:1", "300k", "-c:a", "aac", "-b:a", "64k"};
    out = HlsOutput(Path("muxed"), "v:0,a:0 v:1,a:1", "seg%d.ts");
    muxed.insert(muxed.end(), out.begin(), out.end());
    if (setupError_.empty()) setupError_ = Ffmpeg(muxed);

    std::vector<std::string> fmp4 = {"-map", "0:v", "-map", "1:a", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-g", "25", "-c:a", "aac",
                                     "-hls_segment_type", "fmp4"};
    out = HlsOutput(Path("fmp4"), "v:0,agroup:aud a:0,agroup:aud,default:yes", "seg%d.m4s");
    fmp4.insert(fmp4.end(), out.begin(), out.end());
    if (setupError_.empty()) setupError_ = Ffmpeg(fmp4);
  }
  void SetUp() override {
    NginxStreamTest::SetUp();
    ASSERT_EQ(setupError_, "");
  }

  // The bytes of media playlist `dir`/list.m3u8 as one file: its map, if
  // any, then its segments in order.
  static std::string Joined(const std::string& dir) {
    std::string all;
    for (const std::string& line : NonEmptyLines(ReadFile(Path(dir + "/list.m3u8")))) {
      static const std::regex kMap(R"(#EXT-X-MAP:URI="([^"]+)\")");
      std::smatch m;
      if (std::regex_match(line, m, kMap)) all += ReadFile(Path(dir + "/" + m[1].str()));
      if (line[0] != '#') all += ReadFile(Path(dir + "/" + line));
    }
    return all;
  }

  // The output of a separate audio rendition beside `output`.
  static std::string AudioOf(const std::string& output, const std::string& ext) {
    return output.substr(0, output.rfind('.')) + ".audio" + ext;
  }

  static std::string setupError_;
};

std::string VariantsTest::setupError_;

// Without -variant a master playlist is listed, with how to go on, and the
// run ends as it always did for one.
TEST_F(VariantsTest, ListsVariantsWithoutAChoice) {
  ProcResult r = work_.Fetch(Url("split/master.m3u8"));
  EXPECT_EQ(r.status, 1);
  const std::string base = Url("split/");
  const std::string variant = R"(, [0-9.]+ kbit/s, codecs "avc1\.[0-9a-f]+,mp4a\.40\.2", )"
                              R"(audio "group_aud", )";
  const std::vector<std::string> want = {
      "variant 1 \\(120p\\): 160x120" + variant + base + "0/list\\.m3u8",
      "variant 2 \\(240p\\): 320x240" + variant + base + "1/list\\.m3u8",
      "variant 3 \\(360p\\): 480x360" + variant + base + "2/list\\.m3u8",
      // The renditions under the variants.
      "audio 1: group \"group_aud\", \"audio_3\", default, " + base + "english/list\\.m3u8",
      "choose one with -variant best\\|worst\\|N",
      "decode m3u8 file failed: Please provide media file",
  };
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), want.size()) << r.err;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i] << "\n" << want[i];
  }
  EXPECT_FALSE(FileExists(work_.out()));
  EXPECT_FALSE(FileExists(AudioOf(work_.out(), ".ts")));
}

// best, worst and a number each take their variant, byte for byte, and with
// -separate the audio rendition of the group goes to a file of its own;
// ffprobe finds one picture of the right size in the one and the sound in
// the other.
TEST_F(VariantsTest, ChosenVariantAndItsAudio) {
  static const struct {
    const char* choice;
    int number;
    const char* size;
  } cases[] = {
      {"best", 3, "480,360"},
      {"worst", 1, "160,120"},
      {"2", 2, "320,240"},
  };
  const std::string master = Url("split/master.m3u8");
  const std::string audio = AudioOf(work_.out(), ".ts");
  for (const auto& c : cases) {
    std::filesystem::remove(audio);
    ProcResult r = work_.Fetch(master, {"-variant", c.choice, "-thread", "3", "-separate"});
    ASSERT_EQ(r.status, 0) << c.choice << ": " << r.err;
    const std::string dir = "split/" + std::to_string(c.number - 1);
    EXPECT_TRUE(ReadFile(work_.out()) == Joined(dir)) << c.choice;
    EXPECT_TRUE(ReadFile(audio) == Joined("split/english")) << c.choice;
    EXPECT_EQ(Streams(work_.out()), std::vector<std::string>{std::string("h264,video,") + c.size})
        << c.choice;
    EXPECT_EQ(Streams(audio), std::vector<std::string>{"aac,audio"}) << c.choice;

    std::vector<std::string> lines = Lines(r.out);
    const std::string chose = "chose variant " + std::to_string(c.number) + ": ";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.starts_with(chose) && l.ends_with(Url(dir + "/list.m3u8"));
                            }),
              1)
        << c.choice << ": " << r.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "audio rendition \"audio_3\": " + Url("split/english/list.m3u8")),
              lines.end())
        << r.out;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "video: " + work_.out() + ", audio: " + audio) << c.choice;
    // Both sets of temporary files are gone, the audio's directory too.
    EXPECT_TRUE(std::filesystem::is_empty(work_.tmp())) << c.choice;
  }
}

// The video's and the audio's segments share their numbers: each set keeps
// to its own directory, as -nomerge leaves them.
TEST_F(VariantsTest, AudioKeepsToItsOwnTemporaryDirectory) {
  ProcResult r = work_.Fetch(Url("split/master.m3u8"), {"-variant", "worst", "-nomerge"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::tuple<std::string, std::string, int> sets[] = {
      {work_.tmp(), "split/0", 3},
      {work_.tmp() + "/audio", "split/english", 4},
  };
  for (const auto& [dir, stream, count] : sets) {
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      files += e.is_regular_file() && e.path().extension() == ".tmp";
    }
    EXPECT_EQ(files, static_cast<size_t>(count)) << dir;
    // The journal stays with the files, for a later -resume.
    EXPECT_TRUE(FileExists(dir + "/.hlsfetch.journal")) << dir;
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_TRUE(ReadFile(dir + "/" + n + ".tmp") ==
                  ReadFile(Path(stream + "/seg" + n + ".ts")))
          << dir << " " << i;
    }
  }
  EXPECT_FALSE(FileExists(work_.out()));
}

// A variant with its audio inside has no second file.
TEST_F(VariantsTest, MuxedVariantAlone) {
  ProcResult r = work_.Fetch(Url("muxed/master.m3u8"), {"-variant", "best"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == Joined("muxed/1"));
  EXPECT_EQ(Streams(work_.out()), (std::vector<std::string>{"h264,video,320,240", "aac,audio"}));
  EXPECT_FALSE(FileExists(AudioOf(work_.out(), ".ts")));
  EXPECT_TRUE(std::filesystem::is_empty(work_.tmp()));
}

// Fragmented MP4 with -separate: each output is its initialisation section
// and fragments, and the audio file is named for what it is.
TEST_F(VariantsTest, Fmp4VariantAndAudio) {
  const std::string out = work_.Join("show.mp4");
  ProcResult r = work_.Fetch(Url("fmp4/master.m3u8"), {"-variant", "1", "-o", out, "-separate"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(out) == Joined("fmp4/0"));
  EXPECT_TRUE(ReadFile(work_.Join("show.audio.mp4")) == Joined("fmp4/1"));
  EXPECT_EQ(Streams(out), std::vector<std::string>{"h264,video,320,240"});
  EXPECT_EQ(Streams(work_.Join("show.audio.mp4")), std::vector<std::string>{"aac,audio"});
}

// A local copy of a master playlist whose streams are on the server: the
// variant's URI is placed after -baseurl, its segments after its own URL.
TEST_F(VariantsTest, LocalMasterWithBaseUrl) {
  const std::string local = work_.Join("master.m3u8");
  WriteFile(local, ReadFile(Path("split/master.m3u8")));
  ProcResult r = work_.Fetch(local, {"-baseurl", Url("split"), "-variant", "worst", "-separate"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == Joined("split/0"));
  EXPECT_TRUE(ReadFile(AudioOf(work_.out(), ".ts")) == Joined("split/english"));
}

// Beside a pipe a separate audio file has nowhere to go: the variant's
// bytes go down the pipe, and one line says the audio stays behind.
TEST_F(VariantsTest, PipedVariantLeavesItsAudio) {
  std::filesystem::create_directories(work_.tmp());
  ProcResult r = RunTool({"-i", Url("split/master.m3u8"), "-variant", "2", "-o", "-", "-t",
                          work_.tmp(), "-separate"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == Joined("split/1"));
  std::vector<std::string> lines = Lines(r.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "audio rendition \"audio_3\" not downloaded: the output is not a file"),
            lines.end())
      << r.err;
}

TEST_F(VariantsTest, ChoiceThatCannotBeMade) {
  ProcResult r = work_.Fetch(Url("split/master.m3u8"), {"-variant", "4"});
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(Lines(r.err).empty());
  EXPECT_EQ(Lines(r.err).back(), "-variant 4: the playlist lists 3 variants");
  EXPECT_FALSE(FileExists(work_.out()));
}

// On a media playlist -variant has nothing to choose from: one line says
// so, and the download goes on.
TEST_F(VariantsTest, IgnoredOnMediaPlaylist) {
  const std::string media = Url("split/1/list.m3u8");
  ProcResult r = work_.Fetch(media, {"-variant", "best"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{"-variant ignored: " + media +
                                                   " is a media playlist"});
  EXPECT_TRUE(ReadFile(work_.out()) == Joined("split/1"));
  EXPECT_FALSE(FileExists(AudioOf(work_.out(), ".ts")));
}

// The JSON of -list -json checked against the manual's schema by Python's
// own parser: every required field there with its type. Prints one line
// per variant, rendition or media playlist, for the test to compare, or
// what is wrong.
std::string CheckListing(const std::string& json) {
  static const char* const kScript = R"(
import json, sys
doc = json.load(sys.stdin)
S, I, N, B, L, O = str, 'int', 'number', bool, list, dict
def ok(value, kinds):
    for k in kinds:
        if k is None and value is None: return True
        if k == 'int' and type(value) is int: return True
        if k == 'number' and type(value) in (int, float): return True
        if k in (str, bool, list, dict) and type(value) is k: return True
    return False
def check(obj, schema, where):
    assert type(obj) is dict, where
    for key, kinds in schema.items():
        assert key in obj, where + ': no ' + key
        assert ok(obj[key], kinds), where + ': ' + key + ' is ' + repr(obj[key])
VARIANT = {'number': [I], 'name': [S, None], 'location': [S], 'bandwidth': [I, None],
           'averageBandwidth': [I, None], 'resolution': [O, None], 'frameRate': [N, None],
           'codecs': [L], 'codecFamily': [S, None], 'videoRange': [S, None],
           'audio': [S, None], 'subtitles': [S, None], 'iFrameOnly': [B]}
RENDITION = {'type': [S], 'number': [I], 'group': [S], 'language': [S, None], 'name': [S],
             'default': [B], 'autoselect': [B], 'channels': [S, None],
             'characteristics': [L], 'location': [S, None]}
MEDIA = {'kind': [S], 'ended': [B], 'segments': [I], 'duration': [N], 'targetDuration': [N],
         'mediaSequence': [I], 'encryption': [L], 'maps': [I], 'discontinuities': [I],
         'gaps': [I], 'programDateTime': [O, None]}
check(doc, {'type': [S], 'location': [S]}, 'document')
if doc['type'] == 'master':
    check(doc, {'variants': [L], 'renditions': [L]}, 'master')
    for v in doc['variants']:
        check(v, VARIANT, 'variant')
        if v['resolution'] is not None:
            check(v['resolution'], {'width': [I], 'height': [I]}, 'resolution')
        print('variant', v['number'], v['name'], v['codecFamily'], v['location'])
    for r in doc['renditions']:
        check(r, RENDITION, 'rendition')
        print(r['type'], r['number'], r['group'], r['name'], r['default'], r['location'])
else:
    check(doc, MEDIA, 'media')
    span = doc['programDateTime']
    if span is not None:
        check(span, {'start': [S], 'end': [S]}, 'programDateTime')
        span = span['start'] + ' ' + span['end']
    print(doc['kind'], doc['ended'], doc['segments'], round(doc['duration'], 3),
          doc['mediaSequence'], doc['encryption'], span, doc['location'])
)";
  RunOptions options;
  options.input = json;
  options.env = {{"PYTHONIOENCODING", "utf-8"}};
  ProcResult r = RunProcess({"/usr/bin/python3", "-c", kScript}, options);
  return r.status == 0 ? r.out : "invalid: " + r.err;
}

// -list needs no -o, lists on standard output alone, and ends with
// status 0, for a master and for a media playlist; -json gives the same as
// one document.
TEST_F(VariantsTest, ListWithoutDownloading) {
  const std::string base = Url("split/");
  ProcResult r = RunTool({"-list", "-i", Url("split/master.m3u8")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string variant = R"(, [0-9.]+ kbit/s, codecs "avc1\.[0-9a-f]+,mp4a\.40\.2", )"
                              R"(audio "group_aud", )";
  const std::vector<std::string> want = {
      "variant 1 \\(120p\\): 160x120" + variant + base + "0/list\\.m3u8",
      "variant 2 \\(240p\\): 320x240" + variant + base + "1/list\\.m3u8",
      "variant 3 \\(360p\\): 480x360" + variant + base + "2/list\\.m3u8",
      "audio 1: group \"group_aud\", \"audio_3\", default, " + base + "english/list\\.m3u8",
  };
  std::vector<std::string> lines = NonEmptyLines(r.out);
  ASSERT_EQ(lines.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i] << "\n" << want[i];
  }

  r = RunTool({"-list", "-json", "-i", Url("split/master.m3u8")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CheckListing(r.out),
            "variant 1 120p h264 " + base + "0/list.m3u8\n" +
            "variant 2 240p h264 " + base + "1/list.m3u8\n" +
            "variant 3 360p h264 " + base + "2/list.m3u8\n" +
            "AUDIO 1 group_aud audio_3 True " + base + "english/list.m3u8\n");

  const std::string media = Url("split/1/list.m3u8");
  r = RunTool({"-list", "-i", media});
  ASSERT_EQ(r.status, 0) << r.err;
  lines = NonEmptyLines(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[0], "kind: VOD");
  EXPECT_EQ(lines[1], "segments: 3");
  EXPECT_EQ(lines[5], "encryption: none");
  EXPECT_EQ(lines[9], "program date-time: none");
  r = RunTool({"-list", "-json", "-i", media});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CheckListing(r.out), "VOD True 3 3 0 [] None " + media + "\n");
  EXPECT_FALSE(FileExists(work_.out()));
}

// A live playlist is listed as it stands, with its dates' span; every
// location with credentials shows them as ***, in the text and the JSON.
TEST_F(VariantsTest, ListLiveAndRedacted) {
  const std::string live = work_.Join("live.m3u8");
  WriteFile(live,
            "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:40\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"http://user:password@127.0.0.1/k\"\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T12:00:00+02:00\n"
            "#EXTINF:2,\nhttp://user:password@127.0.0.1/a.ts\n#EXTINF:1.5,\nb.ts\n");
  ProcResult r = RunTool({"-list", "-json", "-i", live});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CheckListing(r.out), "live False 2 3.5 40 ['AES-128'] 2024-05-01T10:00:00.000Z "
                                 "2024-05-01T10:00:03.500Z " + live + "\n");
  r = RunTool({"-list", "-i", live});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(NonEmptyLines(r.out)[0], "kind: live");

  const std::string master = work_.Join("master.m3u8");
  WriteFile(master,
            "#EXTM3U\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"Fr\\\x01\xff\",LANGUAGE=\"fr\","
            "URI=\"https://user:password@127.0.0.1/fr.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=1280x720,"
            "CODECS=\"hvc1.2.4.L93.B0\",SUBTITLES=\"s\"\n"
            "http://user:password@127.0.0.1/720.m3u8?token=1\n");
  r = RunTool({"-list", "-json", "-i", master});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("password"), std::string::npos) << r.out;
  EXPECT_EQ(CheckListing(r.out),
            "variant 1 720p hevc http://user:***@127.0.0.1/720.m3u8?token=1\n"
            // The name's control byte escaped, its byte that is no UTF-8
            // replaced.
            "SUBTITLES 1 s Fr\\\x01\xef\xbf\xbd False https://user:***@127.0.0.1/fr.m3u8\n");
  r = RunTool({"-list", "-i", master});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("password"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("http://user:***@127.0.0.1/720.m3u8"), std::string::npos) << r.out;
}

// A playlist that cannot be read is a failure of the listing as of a
// download, told by a log line even with -json (the document's option).
TEST_F(VariantsTest, ListRefusals) {
  ProcResult r = RunTool({"-list", "-json", "-retry", "0", "-i", Url("split/missing.m3u8")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(Lines(r.err).empty()) << r.err;
  EXPECT_TRUE(Lines(r.err).back().starts_with("decode m3u8 file failed: ")) << r.err;
  r = RunTool({"-list", "-retry", "0", "-i", Url("split/missing.m3u8")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(Lines(r.err).empty());
  EXPECT_TRUE(Lines(r.err).back().starts_with("decode m3u8 file failed: ")) << r.err;
}

// -variant by what a variant is takes the best of those that are it; one
// that none is lists what there is and ends with status 1.
TEST_F(VariantsTest, ChoiceByWhatItIs) {
  static const struct {
    const char* choice;
    int number;
  } cases[] = {{"240p", 2}, {"320x240", 2}, {"240p-", 2}, {"h264", 3}, {"h264,worst", 1}};
  for (const auto& c : cases) {
    ProcResult r = work_.Fetch(Url("split/master.m3u8"), {"-variant", c.choice, "-separate"});
    ASSERT_EQ(r.status, 0) << c.choice << ": " << r.err;
    const std::string dir = "split/" + std::to_string(c.number - 1);
    EXPECT_TRUE(ReadFile(work_.out()) == Joined(dir)) << c.choice;
    const std::vector<std::string> lines = Lines(r.out);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.starts_with("chose variant " + std::to_string(c.number));
                            }),
              1)
        << c.choice << ": " << r.out;
  }
  ProcResult r = work_.Fetch(Url("split/master.m3u8"), {"-variant", "hevc,720p-"});
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(Lines(r.err).empty());
  EXPECT_TRUE(std::regex_match(
      Lines(r.err).back(),
      std::regex(R"(-variant hevc,720p-: no variant matches; the playlist has )"
                 R"(1 160x120 h264 [0-9.]+ kbit/s, 2 320x240 h264 [0-9.]+ kbit/s, )"
                 R"(3 480x360 h264 [0-9.]+ kbit/s)")))
      << r.err;
  EXPECT_FALSE(FileExists(work_.out()));
}

}  // namespace
}  // namespace testing_support
