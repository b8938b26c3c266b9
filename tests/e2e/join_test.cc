// One playable file from a master playlist: the video joined with its
// separate audio (and subtitles) by a remux, the container the output's
// name asks for, subtitles beside the output, a joined stream on a pipe,
// and a join that resumes without fetching again. Streams made by ffmpeg,
// served by nginx, read back by ffprobe.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/container.h"
#include "support/fake_stream_server.h"
#include "support/media_stream.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

const char* const kFfmpeg = "/usr/bin/ffmpeg";
const char* const kFfprobe = "/usr/bin/ffprobe";

// "video,h264,;audio,aac,eng;": type, codec and language of each stream
// (MP4's "und" for none is none).
std::string Summary(const std::vector<ProbedStream>& streams) {
  std::string out;
  for (const ProbedStream& s : streams) {
    out += s.type + "," + s.codec + "," + (s.language == "und" ? "" : s.language) + ";";
  }
  return out;
}

// The container of a file, told from its first bytes: Matroska by its
// EBML header, the others as hlsfetch's own sniffing tells them.
hlsfetch::Container ContainerOf(const std::string& path) {
  const std::string head = ReadFile(path).substr(0, 376);
  if (head.starts_with("\x1a\x45\xdf\xa3")) return hlsfetch::Container::kMatroska;
  return hlsfetch::SniffContainer(
      {reinterpret_cast<const uint8_t*>(head.data()), head.size()});
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// One stream made once for the suite: r/ holds a master playlist with
// three video variants (0/, 1/, 2/ in rising bandwidth), the audio
// renditions English (en, default; English/) and French (fr; French/), and
// English WebVTT subtitles (0/list_vtt.m3u8), 5 seconds in 1-second
// segments; fmp4/ a fragmented-MP4 media playlist of 2 seconds.
class JoinTest : public NginxStreamTest {
 protected:
  JoinTest() : NginxStreamTest("show.mp4") {}

  static void SetUpTestSuite() {
    StartNginx();
    if (::access(kFfmpeg, X_OK) != 0 || ::access(kFfprobe, X_OK) != 0) {
      setupError_ = "ffmpeg and ffprobe are needed (scripts/deps.sh installs them)";
      return;
    }
    setupError_ = MakeRenditionsMaster(Path("r"));
    if (setupError_.empty()) setupError_ = MakeRenditionsMaster(Path("long"), 30);
    if (!setupError_.empty()) return;
    std::filesystem::create_directories(Path("fmp4"));
    ProcResult made = RunProcess(
        {kFfmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
         "testsrc=duration=2:size=160x120:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
         "-g", "25", "-f", "hls", "-hls_segment_type", "fmp4", "-hls_time", "1",
         "-hls_playlist_type", "vod", Path("fmp4/list.m3u8")});
    if (made.status != 0) setupError_ = "ffmpeg failed: " + made.err;
    if (setupError_.empty()) setupError_ = MakePackedAudio();
  }

  // r/packed/: the audio as packed AAC segments (ADTS, no clock of the
  // stream in them), and r/master-packed.m3u8 naming it as the English.
  static std::string MakePackedAudio() {
    std::filesystem::create_directories(Path("r/packed"));
    ProcResult made = RunProcess({kFfmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                  "sine=duration=5:frequency=500", "-c:a", "aac", "-f", "segment",
                                  "-segment_time", "1", "-segment_format", "adts",
                                  Path("r/packed/seg%d.aac")});
    if (made.status != 0) return "ffmpeg failed: " + made.err;
    std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    for (int i = 0; FileExists(Path("r/packed/seg" + std::to_string(i) + ".aac")); ++i) {
      list += "#EXTINF:1.0,\nseg" + std::to_string(i) + ".aac\n";
    }
    WriteFile(Path("r/packed/list.m3u8"), list + "#EXT-X-ENDLIST\n");
    std::string master = ReadFile(Path("r/master.m3u8"));
    master.replace(master.find("English/list.m3u8"), 17, "packed/list.m3u8");
    WriteFile(Path("r/master-packed.m3u8"), master);
    // An "audio" whose playlist is the video's, and a second English
    // subtitle rendition.
    master = ReadFile(Path("r/master.m3u8"));
    std::string odd = master;
    odd.replace(odd.find("English/list.m3u8"), 17, "0/list.m3u8");
    WriteFile(Path("r/master-noaudio.m3u8"), odd);
    const std::string subs = "#EXT-X-MEDIA:TYPE=SUBTITLES";
    const size_t line = master.find(subs);
    std::string sdh = master.substr(line, master.find('\n', line) - line + 1);
    sdh.replace(sdh.find("NAME=\"English\""), 14, "NAME=\"English SDH\"");
    master.insert(line, sdh);
    WriteFile(Path("r/master-sdh.m3u8"), master);
    // Languages "en", "en-3" and "en" again, of subtitles and of audio:
    // the third's name with its number is the second's.
    master = ReadFile(Path("r/master.m3u8"));
    const size_t subsAt = master.find(subs);
    const std::string subsLine = master.substr(subsAt, master.find('\n', subsAt) - subsAt + 1);
    std::string three = subsLine;
    three.replace(three.find("NAME=\"English\""), 14, "NAME=\"English 3\"");
    three.replace(three.find("LANGUAGE=\"en\""), 13, "LANGUAGE=\"en-3\"");
    std::string sdhLine = subsLine;
    sdhLine.replace(sdhLine.find("NAME=\"English\""), 14, "NAME=\"English SDH\"");
    master.insert(subsAt + subsLine.size(), three + sdhLine);
    const size_t french = master.find("NAME=\"French\"");
    const size_t frenchAt = master.rfind('\n', french) + 1;
    const std::string frenchLine =
        master.substr(frenchAt, master.find('\n', frenchAt) - frenchAt + 1);
    std::string second = frenchLine;
    second.replace(second.find("LANGUAGE=\"fr\""), 13, "LANGUAGE=\"en-3\"");
    std::string third = frenchLine;
    third.replace(third.find("NAME=\"French\""), 13, "NAME=\"English 2\"");
    third.replace(third.find("LANGUAGE=\"fr\""), 13, "LANGUAGE=\"en\"");
    master.replace(frenchAt, frenchLine.size(), second + third);
    WriteFile(Path("r/master-tags.m3u8"), master);
    // A variant that declares a picture but whose segments are sound.
    master = ReadFile(Path("r/master.m3u8"));
    master.replace(master.find("\n0/list.m3u8"), 12, "\nFrench/list.m3u8");
    WriteFile(Path("r/master-novideo.m3u8"), master);
    return MakeLateVideo();
  }

  // r/late/: the first variant's video 2 s later on the stream's clock,
  // so that its audio starts 2 s before it; r/master-late.m3u8 names it.
  static std::string MakeLateVideo() {
    std::filesystem::create_directories(Path("r/late"));
    ProcResult made = RunProcess(
        {kFfmpeg, "-nostdin", "-v", "error", "-copyts", "-i", Path("r/0/list.m3u8"), "-c", "copy",
         "-output_ts_offset", "2", "-muxdelay", "0", "-f", "hls", "-hls_time", "1",
         "-hls_playlist_type", "vod", "-hls_segment_filename", Path("r/late/seg%d.ts"),
         Path("r/late/list.m3u8")});
    if (made.status != 0) return "ffmpeg failed: " + made.err;
    std::string master = ReadFile(Path("r/master.m3u8"));
    master.replace(master.find("\n0/list.m3u8"), 12, "\nlate/list.m3u8");
    WriteFile(Path("r/master-late.m3u8"), master);
    return "";
  }

  void SetUp() override {
    NginxStreamTest::SetUp();
    ASSERT_EQ(setupError_, "");
  }

  // The bytes of a media playlist's files joined in order.
  static std::string Joined(const std::string& dir, const std::string& list = "list.m3u8") {
    std::string all;
    std::istringstream in(ReadFile(Path(dir + "/" + list)));
    for (std::string line; std::getline(in, line);) {
      const std::string map = "#EXT-X-MAP:URI=\"";
      if (line.starts_with(map)) {
        all += ReadFile(Path(dir + "/" + line.substr(map.size(), line.find('"', map.size()) -
                                                              map.size())));
      }
      if (!line.empty() && line[0] != '#') all += ReadFile(Path(dir + "/" + line));
    }
    return all;
  }

  static std::vector<ProbedStream> Probe(const std::string& path, const std::string& input = "") {
    std::string err;
    auto streams = ProbeStreams(path, &err, input);
    EXPECT_EQ(err, "") << path;
    return streams;
  }

  static std::string setupError_;
};

std::string JoinTest::setupError_;

// The default: one file holds the video and the group's default audio,
// in the container the name asks for, both of the full duration; nothing
// of the renditions stays behind.
TEST_F(JoinTest, VideoAndItsAudioInOneFile) {
  static const struct {
    const char* name;
    hlsfetch::Container container;
  } cases[] = {
      {"show.mp4", hlsfetch::Container::kMp4},
      {"show.ts", hlsfetch::Container::kMpegTs},
      {"show", hlsfetch::Container::kMpegTs},  // no name's container: the segments'
  };
  for (const auto& c : cases) {
    const std::string out = work_.Join(c.name);
    ProcResult r = work_.Fetch(Url("r/master.m3u8"), {"-variant", "best", "-o", out});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(ContainerOf(out), c.container) << c.name;
    auto streams = Probe(out);
    EXPECT_EQ(Summary(streams), "video,h264,;audio,aac,eng;") << c.name;
    ASSERT_EQ(streams.size(), 2u) << c.name;
    EXPECT_NEAR(streams[0].seconds, 5.0, 0.1) << c.name;
    EXPECT_NEAR(streams[0].seconds, streams[1].seconds, 0.1) << c.name;
    EXPECT_TRUE(HasLine(Lines(r.out), "joining video and audio \"English\" into " +
                                          std::string(hlsfetch::ContainerName(c.container)) +
                                          ": " + out))
        << r.out;
    EXPECT_FALSE(FileExists(out + ".part")) << c.name;
    EXPECT_FALSE(FileExists(out + ".remux.part")) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(work_.tmp())) << c.name;
    std::filesystem::remove(out);
  }
}

// -q on a master with audio, subtitles and AES-128: warnings and errors
// only (none here), and one closing "done:" line for the whole run, after
// the join, on the two streams together; no key, per-rendition "done:",
// "joining" or "subtitles:" line.
TEST_F(JoinTest, QuietSaysOnlyTheClosingLine) {
  const std::string key = "0123456789abcdef";
  std::filesystem::copy(Path("r"), Path("aes"), std::filesystem::copy_options::recursive);
  for (const char* dir : {"aes/0", "aes/English"}) {
    const std::string list = Path(std::string(dir) + "/list.m3u8");
    const std::vector<std::string> segments = SegmentPaths(list);
    for (size_t i = 0; i < segments.size(); ++i) {
      WriteFile(segments[i], EncryptAes128Cbc(ReadFile(segments[i]), key, SequenceIv(i)));
    }
    std::string text = ReadFile(list);
    text.insert(text.find('\n') + 1, "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n");
    WriteFile(list, text);
    WriteFile(Path(std::string(dir) + "/key.bin"), key);
  }
  const std::string out = work_.Join("show.ts");
  // Without -q the same run tells of its keys and of each rendition.
  ProcResult r = work_.Fetch(Url("aes/master.m3u8"), {"-variant", "1", "-subs", "en", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(HasLine(Lines(r.out), "key received")) << r.out;
  EXPECT_GT(CountStartingWith(Lines(r.out), "done: "), 1u) << r.out;
  r = work_.Fetch(Url("aes/master.m3u8"), {"-variant", "1", "-subs", "en", "-o", out, "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  for (const std::string& line : Lines(r.err)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
  EXPECT_TRUE(lines[0].starts_with("done: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" -> " + out)) << lines[0];
  EXPECT_EQ(Summary(Probe(out)), "video,h264,;audio,aac,eng;");
  EXPECT_TRUE(FileExists(work_.Join("show.en.vtt")));
  ProcResult decoded = RunProcess({kFfmpeg, "-v", "error", "-i", out, "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.err, "");
}

// Packed audio keeps no clock of the stream: it starts with the video,
// where the transport stream's audio starts with its own timestamps.
TEST_F(JoinTest, PackedAudioStartsWithTheVideo) {
  ProcResult r = work_.Fetch(Url("r/master-packed.m3u8"), {"-variant", "best", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  ProcResult starts = RunProcess({kFfprobe, "-v", "error", "-show_entries", "stream=start_time",
                                  "-of", "csv=p=0", work_.out()});
  EXPECT_EQ(starts.out, "0.000000\n0.000000\n");
  EXPECT_EQ(Summary(Probe(work_.out())), "video,h264,;audio,aac,eng;");
}

// A rendition that gives no stream of its kind fails the join, rather
// than leaving a file with its track silently missing.
TEST_F(JoinTest, AnAudioWithoutSoundFailsTheJoin) {
  ProcResult r = work_.Fetch(Url("r/master-noaudio.m3u8"), {"-variant", "1", "-q"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "join failed: remux: audio \"English\": no audio stream in it");
  EXPECT_FALSE(FileExists(work_.out()));
}

// A variant that declares a picture (RESOLUTION, an avc1 codec) but
// whose segments hold only sound fails the join, naming the video.
TEST_F(JoinTest, AVariantWithoutItsPictureFailsTheJoin) {
  ProcResult r = work_.Fetch(Url("r/master-novideo.m3u8"), {"-variant", "1", "-q"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "join failed: remux: video: no video stream in it");
  EXPECT_FALSE(FileExists(work_.out()));
}

// A "segment" whose bytes name other media (a DASH manifest with an http
// or a file: BaseURL, a list of files for the concat demuxer) is no
// segment: the join fails naming the rendition, without a request to the
// host the manifest names, and no output holds the file it names.
TEST_F(JoinTest, ASegmentThatNamesOtherMediaOpensNothing) {
  FakeStreamServer recorder;
  recorder.AddFile("/secret.ts", ReadFile(Path("r/French/seg0.ts")));
  const auto dash = [](const std::string& url) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
           "mediaPresentationDuration=\"PT5S\" minBufferTime=\"PT1S\" "
           "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n"
           "<Period><AdaptationSet mimeType=\"audio/mp2t\">"
           "<Representation id=\"a\" bandwidth=\"64000\" codecs=\"mp4a.40.2\">"
           "<BaseURL>" + url + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n";
  };
  // The concat demuxer's names are relative to the working directory.
  std::filesystem::copy_file(Path("r/French/seg0.ts"), work_.Join("secret.ts"));
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"dash-http", dash(recorder.Url("/secret.ts"))},
      {"dash-file", dash("file:" + Path("r/French/seg0.ts"))},
      {"ffconcat", "ffconcat version 1.0\nfile 'secret.ts'\nfile 'secret.ts'\n"},
  };
  for (const auto& c : cases) {
    const std::string dir = "r/odd-" + c.name;
    std::filesystem::create_directories(Path(dir));
    WriteFile(Path(dir + "/seg0.ts"), c.bytes);
    WriteFile(Path(dir + "/list.m3u8"),
              "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5.0,\nseg0.ts\n#EXT-X-ENDLIST\n");
    std::string master = ReadFile(Path("r/master.m3u8"));
    master.replace(master.find("English/list.m3u8"), 17, "odd-" + c.name + "/list.m3u8");
    WriteFile(Path(dir + ".m3u8"), master);
    std::vector<std::string> args = work_.FetchArgs(Url(dir + ".m3u8"));
    args.insert(args.end(), {"-variant", "1", "-q"});
    RunOptions options;
    options.cwd = work_.path();
    ProcResult r = RunTool(args, options);
    EXPECT_EQ(r.status, 1) << c.name;
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(),
              "join failed: remux: audio \"English\": not MPEG-TS, MP4 or packed audio (AAC, "
              "MP3, AC-3, E-AC-3)")
        << c.name;
    EXPECT_FALSE(FileExists(work_.out())) << c.name;
    EXPECT_EQ(recorder.Requests().size(), 0u) << c.name;
  }
}

// Two subtitle renditions of one language get files of their own.
TEST_F(JoinTest, SubtitlesOfOneLanguageDoNotShareAFile) {
  const std::string out = work_.Join("show.ts");
  ProcResult r = work_.Fetch(Url("r/master-sdh.m3u8"),
                             {"-variant", "1", "-subs", "all", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(HasLine(Lines(r.out), "subtitles: " + work_.Join("show.en.vtt") + ", " +
                                        work_.Join("show.en-2.vtt")))
      << r.out;
  EXPECT_TRUE(ReadFile(work_.Join("show.en.vtt")) == ReadFile(work_.Join("show.en-2.vtt")));
}

// Each file beside the output has a name of its own, checked against
// every name the run makes: languages "en", "en-3" and "en" give the
// third rendition a name that neither of the others has, for subtitles
// and for -separate audio files alike.
TEST_F(JoinTest, NamesBesideTheOutputAreEachTheirOwn) {
  const std::string out = work_.Join("show.ts");
  ProcResult r = work_.Fetch(Url("r/master-tags.m3u8"),
                             {"-variant", "1", "-subs", "all", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> vtt = {work_.Join("show.en.vtt"), work_.Join("show.en-3.vtt"),
                                        work_.Join("show.en-3-2.vtt")};
  EXPECT_TRUE(HasLine(Lines(r.out), "subtitles: " + vtt[0] + ", " + vtt[1] + ", " + vtt[2]))
      << r.out;
  for (const std::string& f : vtt) {
    EXPECT_TRUE(ReadFile(f).starts_with("WEBVTT\n")) << f;
    std::filesystem::remove(f);
  }
  std::filesystem::remove(out);

  r = work_.Fetch(Url("r/master-tags.m3u8"),
                  {"-variant", "1", "-audio", "all", "-separate", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> audio = {work_.Join("show.audio.ts"),
                                          work_.Join("show.audio.en-3.ts"),
                                          work_.Join("show.audio.en.ts")};
  EXPECT_TRUE(HasLine(Lines(r.out), "video: " + out + ", audio: " + audio[0] + ", " + audio[1] +
                                        ", " + audio[2]))
      << r.out;
  EXPECT_TRUE(ReadFile(audio[0]) == Joined("r/English"));
  EXPECT_TRUE(ReadFile(audio[1]) == Joined("r/French"));
  EXPECT_TRUE(ReadFile(audio[2]) == Joined("r/French"));
  EXPECT_TRUE(std::filesystem::is_empty(work_.tmp()));
}

// A rendition's directory below -t swapped for a link to another
// directory while the video downloads (by someone who may write in -t):
// the run goes on in the directory it made and opened, through which it
// writes, reads for the join and removes the audio's stored part and the
// subtitles' joined file; the linked directory's files stay as they were,
// byte for byte, and the output is whole.
TEST_F(JoinTest, ARenditionDirectorySwappedForALinkIsNotFollowed) {
  FakeStreamServer server;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("r"))) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(entry.path(), Path("r")).string();
    server.AddFile("/" + rel, ReadFile(entry.path().string()));
  }
  std::filesystem::remove_all(work_.tmp());
  const std::vector<std::string> names = {"joined.ts.part", "joined.vtt", ".hlsfetch.journal",
                                          ".hlsfetch.journal.new", "joined.ts"};
  auto theirs = [](const std::string& dir, const std::string& name) {
    return "theirs: " + dir + "/" + name;
  };
  for (const char* dir : {"audio", "subs"}) {
    std::filesystem::create_directories(work_.Join(std::string("elsewhere-") + dir));
    for (const std::string& name : names) {
      WriteFile(work_.Join(std::string("elsewhere-") + dir + "/" + name), theirs(dir, name));
    }
  }
  std::atomic<bool> swapped{false};
  const std::string out = work_.Join("show.mkv");
  // The renditions' directories are in the run's own below -t.
  const std::string runTmp = RunTmp(work_.tmp(), out);
  // Once the video downloads, the renditions' directories are there.
  server.Handle("/0/seg2.ts", [&](const FakeRequest& req, httplib::Response&) {
    if (req.nth > 0) return false;
    for (const char* dir : {"audio", "subs"}) {
      const std::string at = runTmp + "/" + dir;
      std::filesystem::rename(at, runTmp + "/moved-" + dir);
      std::filesystem::create_directory_symlink(work_.Join(std::string("elsewhere-") + dir), at);
    }
    swapped = true;
    return false;
  });
  ProcResult r = RunTool({"-i", server.Url("/master.m3u8"), "-variant", "1", "-subs", "en", "-o",
                          out, "-t", work_.tmp(), "-thread", "1", "-q"});
  ASSERT_TRUE(swapped);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Summary(Probe(out)), "video,h264,;audio,aac,eng;subtitle,webvtt,eng;");
  for (const char* dir : {"audio", "subs"}) {
    const std::string elsewhere = work_.Join(std::string("elsewhere-") + dir);
    EXPECT_EQ(DirEntries(elsewhere).size(), names.size()) << dir;
    for (const std::string& name : names) {
      EXPECT_EQ(ReadFile(elsewhere + "/" + name), theirs(dir, name)) << dir << " " << name;
    }
    // What the run stored there went with the join.
    EXPECT_EQ(DirEntries(runTmp + "/moved-" + dir), std::vector<std::string>{}) << dir;
  }
}

// Matroska takes every audio language and the subtitles as tracks.
TEST_F(JoinTest, MatroskaWithEveryAudioAndTheSubtitles) {
  const std::string out = work_.Join("show.mkv");
  ProcResult r = work_.Fetch(Url("r/master.m3u8"),
                             {"-variant", "best", "-audio", "all", "-subs", "all", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  auto streams = Probe(out);
  EXPECT_EQ(Summary(streams), "video,h264,;audio,aac,eng;audio,aac,fre;subtitle,webvtt,eng;");
  ProcResult cues = RunProcess({kFfprobe, "-v", "error", "-select_streams", "s", "-show_entries",
                                "packet=pts_time", "-of", "csv=p=0", out});
  // ffmpeg's cues count from the video's start, which is 23 ms after the
  // audio's, the output's start.
  EXPECT_EQ(cues.out, "0.547000\n1.847000\n2.947000\n");
  EXPECT_FALSE(FileExists(work_.Join("show.en.vtt")));
  EXPECT_TRUE(std::filesystem::is_empty(work_.tmp()));
}

// -audio takes a rendition of the group by language, name or number.
TEST_F(JoinTest, AudioByLanguageNameOrNumber) {
  static const struct {
    const char* audio;
    const char* language;
  } cases[] = {
      {"fr", "fre"}, {"French", "fre"}, {"2", "fre"}, {"EN", "eng"}, {"1", "eng"},
  };
  for (const auto& c : cases) {
    ProcResult r = work_.Fetch(Url("r/master.m3u8"), {"-variant", "1", "-audio", c.audio, "-q"});
    ASSERT_EQ(r.status, 0) << c.audio << ": " << r.err;
    auto streams = Probe(work_.out());
    ASSERT_EQ(streams.size(), 2u) << c.audio;
    EXPECT_EQ(streams[1].language, c.language) << c.audio;
  }
  ProcResult r = work_.Fetch(Url("r/master.m3u8"), {"-variant", "1", "-audio", "de"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("-audio de: no audio rendition of group \"group_aud\" matches"),
            std::string::npos)
      << r.err;
}

// -separate keeps every language in a file of its own beside the output,
// each the byte-exact join of its segments, named for its language after
// the first.
TEST_F(JoinTest, SeparateKeepsEachAudioInAFileOfItsOwn) {
  const std::string out = work_.Join("show.ts");
  ProcResult r = work_.Fetch(Url("r/master.m3u8"),
                             {"-variant", "1", "-audio", "all", "-separate", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(out) == Joined("r/0"));
  EXPECT_TRUE(ReadFile(work_.Join("show.audio.ts")) == Joined("r/English"));
  EXPECT_TRUE(ReadFile(work_.Join("show.audio.fr.ts")) == Joined("r/French"));
  EXPECT_TRUE(HasLine(Lines(r.out), "video: " + out + ", audio: " + work_.Join("show.audio.ts") +
                                        ", " + work_.Join("show.audio.fr.ts")))
      << r.out;
  EXPECT_TRUE(std::filesystem::is_empty(work_.tmp()));
}

// A pipe gets one MPEG-TS stream with both the picture and the sound.
TEST_F(JoinTest, JoinedStreamOnStandardOutput) {
  std::filesystem::create_directories(work_.tmp());
  ProcResult r = RunTool({"-i", Url("r/master.m3u8"), "-variant", "2", "-o", "-", "-t",
                          work_.tmp()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Summary(Probe("-", r.out)), "video,h264,;audio,aac,eng;");
  EXPECT_TRUE(HasLine(Lines(r.err), "joining video and audio \"English\" into MPEG-TS: -"))
      << r.err;
}

// A master with many audio renditions (60, all of them English/'s
// playlist) joined on a pipe with a budget of 1 MiB: the run stays within
// the budget and a fixed part per rendition (each input's pipe was 4 MiB
// from the start, and its demuxer kept up to 5 MB of its probe), its time
// grows with the bytes, and the stream holds every rendition.
TEST_F(JoinTest, ManyAudioRenditionsStayWithinTheBudget) {
  constexpr int kAudio = 60;
  std::string master = ReadFile(Path("long/master.m3u8"));
  std::string renditions;
  for (int i = 0; i < kAudio; ++i) {
    renditions += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"many\",NAME=\"English " +
                  std::to_string(i + 1) + "\",LANGUAGE=\"en\"," +
                  (i == 0 ? "DEFAULT=YES," : "") + "URI=\"English/list.m3u8\"\n";
  }
  const size_t variant = master.find("#EXT-X-STREAM-INF");
  ASSERT_NE(variant, std::string::npos);
  master.insert(variant, renditions);
  size_t group = master.find("AUDIO=\"group_aud\"", variant + renditions.size());
  ASSERT_NE(group, std::string::npos);
  master.replace(group, 17, "AUDIO=\"many\"");
  WriteFile(Path("long/master-many.m3u8"), master);

  std::filesystem::create_directories(work_.tmp());
  RunOptions options;
  options.timeoutSeconds = 240;  // a hang, not a pace
  ProcResult r = RunTool({"-i", Url("long/master-many.m3u8"), "-variant", "1", "-audio", "all",
                          "-buffer", "1", "-o", "-", "-t", work_.tmp(), "-q"},
                         options);
  ASSERT_EQ(r.status, 0) << r.err;
  if (kMeasureMemory) EXPECT_LT(r.maxRssKb, 200 * 1024) << r.maxRssKb << " KiB";
  const std::vector<ProbedStream> streams = Probe("-", r.out);
  ASSERT_EQ(streams.size(), static_cast<size_t>(kAudio + 1));
  EXPECT_EQ(streams[0].type, "video");
  for (const ProbedStream& s : streams) EXPECT_NEAR(s.seconds, 30, 0.5) << s.type;
}

// Players probe the start of a file for its streams: every joined output
// has its first video and first audio packet near its start, and its two
// streams follow each other closely all through (a renditions' audio,
// quick to show its streams, was written seconds ahead of the video). A
// stream on a pipe copied into Matroska by ffmpeg keeps both. Thirty
// seconds: long enough for the audio to run ahead while the video's
// streams are probed.
TEST_F(JoinTest, JoinedOutputsInterleaveFromTheStart) {
  for (const char* name : {"show.mp4", "show.mkv", "show.ts", "-"}) {
    const bool pipe = std::string(name) == "-";
    const std::string out = pipe ? "-" : work_.Join(name);
    std::filesystem::create_directories(work_.tmp());
    ProcResult r = RunTool({"-i", Url("long/master.m3u8"), "-variant", "best", "-o", out, "-t",
                            work_.tmp(), "-q"});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    std::string err;
    const Interleaving il = ProbeInterleaving(out, &err, pipe ? r.out : "");
    ASSERT_EQ(err, "") << name;
    EXPECT_GE(il.firstVideo, 0) << name;
    EXPECT_GE(il.firstAudio, 0) << name;
    EXPECT_LT(il.firstVideo, 512 * 1024) << name;
    EXPECT_LT(il.firstAudio, 512 * 1024) << name;
    EXPECT_LE(il.longestRun, 1.0) << name;
    if (pipe) {
      const std::string copy = work_.Join("copy.mkv");
      RunOptions options;
      options.input = r.out;
      ProcResult copied =
          RunProcess({kFfmpeg, "-nostdin", "-v", "error", "-i", "-", "-c", "copy", copy}, options);
      ASSERT_EQ(copied.status, 0) << copied.err;
      EXPECT_EQ(Summary(Probe(copy)), "video,h264,;audio,aac,eng;");
    }
  }
}

// Subtitles beside a file that is not Matroska: one WebVTT document, its
// cues those of every segment in order, timed from the file's start, as
// Matroska's track is (the video's start is 23 ms after the audio's).
TEST_F(JoinTest, SubtitlesBesideTheOutput) {
  const std::string out = work_.Join("show.ts");
  ProcResult r =
      work_.Fetch(Url("r/master.m3u8"), {"-variant", "1", "-subs", "en", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string vtt = work_.Join("show.en.vtt");
  EXPECT_EQ(ReadFile(vtt),
            "WEBVTT\n\n"
            "00:00:00.547 --> 00:00:01.547\nFirst line\n\n"
            "00:00:01.847 --> 00:00:02.647\nSecond line\n\n"
            "00:00:02.947 --> 00:00:04.247\nAcross a boundary\n");
  EXPECT_EQ(Summary(Probe(vtt)), "subtitle,webvtt,;");
  EXPECT_TRUE(HasLine(Lines(r.out), "subtitles: " + vtt)) << r.out;
  EXPECT_EQ(Summary(Probe(out)), "video,h264,;audio,aac,eng;");
}

// Subtitles beside a joined file count from where that file starts: its
// audio, 2 s before its video. A .vtt file beside an MP4 and the track of
// a Matroska file put the cues at the same times.
TEST_F(JoinTest, SubtitlesBesideAFileWhoseAudioStartsFirst) {
  const std::string mp4 = work_.Join("show.mp4");
  ProcResult r =
      work_.Fetch(Url("r/master-late.m3u8"), {"-variant", "1", "-subs", "en", "-o", mp4, "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  ProcResult starts = RunProcess({kFfprobe, "-v", "error", "-show_entries",
                                  "stream=codec_type,start_time", "-of", "csv=p=0", mp4});
  EXPECT_EQ(starts.out, "video,2.023000\naudio,0.000000\n");
  EXPECT_EQ(ReadFile(work_.Join("show.en.vtt")),
            "WEBVTT\n\n"
            "00:00:02.547 --> 00:00:03.547\nFirst line\n\n"
            "00:00:03.847 --> 00:00:04.647\nSecond line\n\n"
            "00:00:04.947 --> 00:00:06.247\nAcross a boundary\n");
  const std::string mkv = work_.Join("show.mkv");
  r = work_.Fetch(Url("r/master-late.m3u8"), {"-variant", "1", "-subs", "en", "-o", mkv, "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  ProcResult cues = RunProcess({kFfprobe, "-v", "error", "-select_streams", "s", "-show_entries",
                                "packet=pts_time", "-of", "csv=p=0", mkv});
  EXPECT_EQ(cues.out, "2.547000\n3.847000\n4.947000\n");
}

// A single rendition is remuxed only when its segments are not what the
// name asks for; otherwise the output is their byte-exact join.
TEST_F(JoinTest, SingleRenditionRemuxedOnlyWhenTheContainerDiffers) {
  static const struct {
    const char* playlist;
    const char* dir;
    const char* name;
    bool exact;
    hlsfetch::Container container;
  } cases[] = {
      {"r/2/list.m3u8", "r/2", "x.ts", true, hlsfetch::Container::kMpegTs},
      {"r/2/list.m3u8", "r/2", "x.mp4", false, hlsfetch::Container::kMp4},
      {"r/2/list.m3u8", "r/2", "x.mkv", false, hlsfetch::Container::kMatroska},
      {"fmp4/list.m3u8", "fmp4", "x.mp4", true, hlsfetch::Container::kMp4},
      {"fmp4/list.m3u8", "fmp4", "x.ts", false, hlsfetch::Container::kMpegTs},
  };
  for (const auto& c : cases) {
    const std::string out = work_.Join(c.name);
    ProcResult r = work_.Fetch(Url(c.playlist), {"-o", out});
    ASSERT_EQ(r.status, 0) << c.playlist << " " << c.name << ": " << r.err;
    EXPECT_EQ(ContainerOf(out), c.container) << c.playlist << " " << c.name;
    EXPECT_EQ(ReadFile(out) == Joined(c.dir), c.exact) << c.playlist << " " << c.name;
    EXPECT_EQ(CountStartingWith(Lines(r.out), "remuxing the "), c.exact ? 0u : 1u) << r.out;
    EXPECT_EQ(Summary(Probe(out)), "video,h264,;") << c.playlist << " " << c.name;
    std::filesystem::remove(out);
  }
}

// An audio segment that fails ends the run, the video and the audio
// downloaded together, with what both stored kept and no output that
// passes for the whole; once the segment is back, -resume fetches only
// what each lacked (nothing twice), and joins, or renames both files.
TEST_F(JoinTest, ResumeAfterAFailedAudioFetchesNothingTwice) {
  static const struct {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {
      {"show.mp4", {}},
      {"show.ts", {"-separate"}},
  };
  const std::string segment = Path("r/French/seg2.ts");
  for (const auto& c : cases) {
    const std::string out = work_.Join(c.name);
    std::vector<std::string> args = {"-variant", "1", "-audio", "fr", "-thread", "1", "-o", out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::vector<std::string> first = args;
    first.insert(first.end(), {"-retry", "0"});
    std::filesystem::rename(segment, segment + ".away");
    ProcResult r = work_.Fetch(Url("r/master.m3u8"), first);
    std::filesystem::rename(segment + ".away", segment);
    ASSERT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_FALSE(FileExists(out)) << c.name;
    // One worker takes the tracks' jobs in step: video 0, audio 0, video
    // 1, audio 1, video 2, then audio 2, which fails.
    const size_t before = CountStartingWith(Lines(r.out), "worker [1] downloading seg ");
    EXPECT_EQ(before, 6u) << r.out;

    std::vector<std::string> again = {"-i", Url("r/master.m3u8"), "-t", work_.tmp(), "-resume"};
    again.insert(again.end(), args.begin(), args.end());
    ProcResult resumed = RunTool(again);
    ASSERT_EQ(resumed.status, 0) << c.name << ": " << resumed.err;
    const std::vector<std::string> lines = Lines(resumed.out);
    EXPECT_TRUE(HasLine(lines, "resuming: 3 of 5 segments already stored")) << resumed.out;
    EXPECT_TRUE(HasLine(lines, "resuming: 2 of 6 segments already stored")) << resumed.out;
    // The video's segments 3 and 4, the French audio's 2 to 5: with the
    // first run's, every segment once and the failed one twice.
    EXPECT_EQ(CountStartingWith(lines, "worker [1] downloading seg "), 6u) << resumed.out;
    if (c.extra.empty()) {
      EXPECT_EQ(Summary(Probe(out)), "video,h264,;audio,aac,fre;");
    } else {
      EXPECT_TRUE(ReadFile(out) == Joined("r/0"));
      EXPECT_TRUE(ReadFile(work_.Join("show.audio.ts")) == Joined("r/French"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(work_.tmp())) << c.name;
  }
}

}  // namespace
}  // namespace testing_support
