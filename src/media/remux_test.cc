#include "media/remux.h"
#include "media/webvtt.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_stream_server.h"
#include "support/media_stream.h"
#include "support/process.h"
#include "support/string_sink.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::ProbedStream;
using testing_support::ReadFile;
using testing_support::Bytes;
using testing_support::StringSink;
using testing_support::SegmentPaths;

using Kind = RemuxInput::Kind;

// One stream made for the suite: 5 seconds, three variants, audio in
// English and French, English subtitles.
class RemuxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    if (::access("/usr/bin/ffmpeg", X_OK) != 0 || ::access("/usr/bin/ffprobe", X_OK) != 0) {
      setupError_ = "ffmpeg and ffprobe are needed (scripts/deps.sh installs them)";
      return;
    }
    setupError_ = testing_support::MakeRenditionsMaster(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(setupError_, ""); }

  // The segments of `rendition`'s list.m3u8, or of the media playlist
  // `rendition` names.
  static std::vector<std::string> Segments(const std::string& rendition) {
    const std::string playlist =
        rendition.ends_with(".m3u8") ? rendition : rendition + "/list.m3u8";
    std::vector<std::string> out;
    for (const auto& path : SegmentPaths(dir_->Join(playlist))) {
      out.push_back(ReadFile(path));
    }
    return out;
  }

  // Writes segment k of every input before segment k+1 of any, each in
  // chunks of `chunk` bytes, as the run's producer hands them on, closing
  // each input after its last; then finishes.
  static Error Feed(Remuxer& remuxer, const std::vector<std::vector<std::string>>& inputs,
                    size_t chunk = 64 * 1024) {
    size_t most = 0;
    for (const auto& in : inputs) most = std::max(most, in.size());
    for (size_t k = 0; k < most; ++k) {
      for (size_t i = 0; i < inputs.size(); ++i) {
        if (k >= inputs[i].size()) continue;
        std::span<const uint8_t> rest = Bytes(inputs[i][k]);
        while (!rest.empty()) {
          const size_t n = std::min(chunk, rest.size());
          WriteResult r = remuxer.input(i).Write(rest.first(n));
          if (r.err) {
            remuxer.Abort();
            return r.err;
          }
          rest = rest.subspan(n);
        }
        if (k + 1 == inputs[i].size()) remuxer.CloseInput(i);
      }
    }
    return remuxer.Finish();
  }

  // The path of segment `k` of `rendition`'s list.m3u8.
  static std::string SegmentFile(const std::string& rendition, size_t k) {
    return SegmentPaths(dir_->Join(rendition + "/list.m3u8")).at(k);
  }

  static std::string Summary(const std::vector<ProbedStream>& streams) {
    std::string out;
    for (const auto& s : streams) out += s.type + "," + s.codec + "," + s.language + ";";
    return out;
  }

  static testing_support::TempDir* dir_;
  static std::string setupError_;
};

testing_support::TempDir* RemuxTest::dir_ = nullptr;
std::string RemuxTest::setupError_;

// The video and the default audio, TS segments into every container, to a
// file and down a stream: one video and one audio stream, both of the whole
// duration.
TEST_F(RemuxTest, JoinsVideoAndAudio) {
  static const struct {
    const char* name;
    Container container;
    bool stream;
    const char* want;
  } cases[] = {
      {"out.mp4", Container::kMp4, false, "video,h264,und;audio,aac,eng;"},
      {"out.mkv", Container::kMatroska, false, "video,h264,;audio,aac,eng;"},
      {"out.ts", Container::kMpegTs, false, "video,h264,;audio,aac,eng;"},
      {"-", Container::kMpegTs, true, "video,h264,;audio,aac,eng;"},
  };
  const auto video = Segments("1");
  const auto audio = Segments("English");
  testing_support::TempDir out;
  for (const auto& c : cases) {
    StringSink sink;
    RemuxOutput output{c.container, out.Join(c.name), c.stream ? &sink : nullptr};
    auto remuxer =
        Remuxer::Start(output, {{Kind::kVideo, "", ""}, {Kind::kAudio, "en", "English"}});
    ASSERT_TRUE(remuxer) << c.name << ": " << remuxer.error().message();
    ASSERT_EQ(Feed(**remuxer, {video, audio}).message(), "") << c.name;

    std::string err;
    auto streams = testing_support::ProbeStreams(c.stream ? "-" : output.path, &err, sink.text);
    ASSERT_EQ(err, "") << c.name;
    EXPECT_EQ(Summary(streams), c.want) << c.name;
    ASSERT_EQ(streams.size(), 2u) << c.name;
    EXPECT_NEAR(streams[0].seconds, 5.0, 0.1) << c.name;
    EXPECT_NEAR(streams[0].seconds, streams[1].seconds, 0.1) << c.name;
  }
}

// -audio all and -subs into Matroska: a track per rendition, in input
// order, language tagged; the subtitle segments, joined, keep their three
// cues, which arrive piece by piece beside the rest.
TEST_F(RemuxTest, EveryAudioAndSubtitlesIntoMatroska) {
  testing_support::TempDir out;
  StringSink joined;
  WebVttJoiner joiner(joined);
  for (const auto& segment : Segments("0/list_vtt.m3u8")) {
    ASSERT_FALSE(joiner.Write(Bytes(segment)).err);
    ASSERT_EQ(joiner.EndSegment().message(), "");
  }
  ASSERT_EQ(joiner.Finish().message(), "");
  std::vector<std::string> subtitles;
  for (size_t at = 0; at < joined.text.size(); at += 20) {
    subtitles.push_back(joined.text.substr(at, 20));
  }

  auto remuxer = Remuxer::Start({Container::kMatroska, out.Join("out.mkv"), nullptr},
                                {{Kind::kVideo, "", ""},
                                 {Kind::kAudio, "en", "English"},
                                 {Kind::kAudio, "fr", "French"},
                                 {Kind::kSubtitle, "en", "English"}});
  ASSERT_TRUE(remuxer) << remuxer.error().message();
  ASSERT_EQ(Feed(**remuxer, {Segments("2"), Segments("English"), Segments("French"), subtitles})
                .message(),
            "");
  std::string err;
  auto streams = testing_support::ProbeStreams(out.Join("out.mkv"), &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(Summary(streams),
            "video,h264,;audio,aac,eng;audio,aac,fre;subtitle,webvtt,eng;");
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_NEAR(streams[0].seconds, 5.0, 0.1);
  EXPECT_NEAR(streams[1].seconds, streams[2].seconds, 0.1);
  // From the first cue's start to the last one's end.
  EXPECT_NEAR(streams[3].seconds, 3.7, 0.01);
  testing_support::ProcResult cues = testing_support::RunProcess(
      {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "s", "-show_entries",
       "packet=pts_time", "-of", "csv=p=0", out.Join("out.mkv")});
  // The cues count from the video's first picture, 23 ms after the
  // output's start (the audio starts first).
  EXPECT_EQ(cues.out, "0.547000\n1.847000\n2.947000\n");
}

// A single rendition whose segments are not the container asked for: TS
// into MP4 gives a real MP4, fragmented MP4 into TS a transport stream.
TEST_F(RemuxTest, SingleRenditionIntoAnotherContainer) {
  testing_support::TempDir out;
  const std::string fmp4 = out.Join("fragmented.mp4");
  testing_support::ProcResult made = testing_support::RunProcess(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
       "testsrc=duration=3:size=320x240:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-g",
       "25", "-movflags", "frag_keyframe+empty_moov+default_base_moof", fmp4});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string ts;
  for (const auto& s : Segments("0")) ts += s;
  static const struct {
    const char* name;
    Container container;
    bool fromTs;
    double seconds;
  } cases[] = {
      {"x.mp4", Container::kMp4, true, 5.0},
      {"x.mkv", Container::kMatroska, true, 5.0},
      {"x.ts", Container::kMpegTs, false, 3.0},
  };
  for (const auto& c : cases) {
    const std::string in = c.fromTs ? ts : ReadFile(fmp4);
    EXPECT_NE(SniffContainer(Bytes(in)), c.container) << c.name;
    auto remuxer =
        Remuxer::Start({c.container, out.Join(c.name), nullptr}, {{Kind::kVideo, "", ""}});
    ASSERT_TRUE(remuxer) << c.name;
    ASSERT_EQ(Feed(**remuxer, {{in}}).message(), "") << c.name;
    const std::string joined = ReadFile(out.Join(c.name));
    if (c.container != Container::kMatroska) {
      EXPECT_EQ(SniffContainer(Bytes(joined)), c.container) << c.name;
    }
    std::string err;
    auto streams = testing_support::ProbeStreams(out.Join(c.name), &err);
    ASSERT_EQ(streams.size(), 1u) << c.name << ": " << err;
    EXPECT_EQ(streams[0].type + "," + streams[0].codec, "video,h264") << c.name;
    EXPECT_NEAR(streams[0].seconds, c.seconds, 0.1) << c.name;
  }
}

// The producer writes every byte of one input before the first of the
// other, through pipes far smaller than a segment: nothing waits for ever,
// and the output is whole.
TEST_F(RemuxTest, AnyWriteOrderEnds) {
  testing_support::TempDir out;
  std::string video, audio;
  for (const auto& s : Segments("2")) video += s;
  for (const auto& s : Segments("French")) audio += s;
  auto remuxer = Remuxer::Start({Container::kMp4, out.Join("out.mp4"), nullptr},
                                {{Kind::kVideo, "", ""}, {Kind::kAudio, "fr", "French"}}, 4096);
  ASSERT_TRUE(remuxer);
  Remuxer& r = **remuxer;
  ASSERT_EQ(r.input(0).Write(Bytes(video)).err.message(), "");
  r.CloseInput(0);
  ASSERT_EQ(r.input(1).Write(Bytes(audio)).err.message(), "");
  ASSERT_EQ(r.Finish().message(), "");
  std::string err;
  auto streams = testing_support::ProbeStreams(out.Join("out.mp4"), &err);
  ASSERT_EQ(Summary(streams), "video,h264,und;audio,aac,fre;") << err;
  EXPECT_NEAR(streams[0].seconds, streams[1].seconds, 0.1);
}

// The first time of each kind of stream in `path` (ffprobe's packets),
// by "video", "audio".
std::map<std::string, double> FirstTimes(const std::string& path) {
  testing_support::ProcResult r = testing_support::RunProcess(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time", "-of",
       "csv=p=0", path});
  std::map<std::string, double> first;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.substr(comma + 1) == "N/A") continue;
    const std::string type = line.substr(0, comma);
    const double at = std::stod(line.substr(comma + 1));
    if (!first.contains(type) || at < first[type]) first[type] = at;
  }
  return first;
}

// An audio input of two stretches (segments 0-1, then 3-4 after a
// discontinuity) all written before the video's first byte: its reader
// is in its second stretch, with the demuxer of that one, when the video
// gets ready and the header is written. The inputs still start where
// their first stretches do: the video (segments 2-4) two segments'
// time after the sound, as in the playlists.
TEST_F(RemuxTest, AnInputAheadInALaterStretchKeepsItsStart) {
  const auto audio = Segments("French");
  const auto video = Segments("2");
  ASSERT_GE(audio.size(), 5u);
  ASSERT_GE(video.size(), 5u);
  for (const char* name : {"out.mp4", "out.mkv"}) {
    SCOPED_TRACE(name);
    testing_support::TempDir out;
    const Container container = std::string(name).ends_with("mp4") ? Container::kMp4
                                                                    : Container::kMatroska;
    auto remuxer = Remuxer::Start({container, out.Join(name), nullptr},
                                  {{Kind::kVideo, "", ""}, {Kind::kAudio, "fr", "French"}}, 4096);
    ASSERT_TRUE(remuxer);
    Remuxer& r = **remuxer;
    uint64_t at = 0;
    for (size_t k : {0, 1, 3, 4}) {
      r.input(1).MarkSegment(at, at, k, k == 3);
      ASSERT_EQ(r.input(1).Write(Bytes(audio[k])).err.message(), "");
      at += audio[k].size();
    }
    r.CloseInput(1);
    // Time for the audio's reader to open its second stretch: without it
    // this test may pass where the fault is.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    at = 0;
    for (size_t k : {2, 3, 4}) {
      r.input(0).MarkSegment(at, at, k, false);
      ASSERT_EQ(r.input(0).Write(Bytes(video[k])).err.message(), "");
      at += video[k].size();
    }
    r.CloseInput(0);
    ASSERT_EQ(r.Finish().message(), "");
    std::map<std::string, double> first = FirstTimes(out.Join(name));
    ASSERT_TRUE(first.contains("video") && first.contains("audio"));
    const double sound = FirstTimes(SegmentFile("French", 0))["audio"];
    const double picture = FirstTimes(SegmentFile("2", 2))["video"];
    EXPECT_NEAR(first["audio"], 0, 0.05);
    EXPECT_NEAR(first["video"] - first["audio"], picture - sound, 0.05);
  }
}

// Bytes libavformat cannot read fail the remux with its reason, named for
// the input; the producer's later writes fail at once instead of waiting
// on a pipe nobody reads.
TEST_F(RemuxTest, UnreadableInputFailsWithItsReason) {
  testing_support::TempDir out;
  auto remuxer = Remuxer::Start({Container::kMp4, out.Join("out.mp4"), nullptr},
                                {{Kind::kVideo, "", ""}, {Kind::kAudio, "en", "English"}},
                                4096);
  ASSERT_TRUE(remuxer);
  const std::string junk(1 << 20, 'x');
  Remuxer& r = **remuxer;
  const std::string want =
      "remux: audio \"English\": not MPEG-TS, MP4 or packed audio (AAC, MP3, AC-3, E-AC-3)";
  WriteResult w = r.input(1).Write(Bytes(junk));
  r.CloseInput(1);
  // The failure may come during that write or at the end.
  if (w.err) {
    EXPECT_EQ(w.err.message(), want);
  }
  for (const auto& s : Segments("1")) {
    if (r.input(0).Write(Bytes(s)).err) break;
  }
  EXPECT_EQ(r.Finish().message(), want);
}

// Bytes that name other media (a DASH manifest, an HLS playlist) are not
// a segment's container: the remux fails naming the rendition, and
// nothing they name is read, neither a URL nor a local file.
TEST_F(RemuxTest, BytesThatNameOtherMediaOpenNothing) {
  testing_support::FakeStreamServer server;
  server.AddFile("/secret.ts", ReadFile(dir_->Join("French/seg0.ts")));
  const auto dash = [](const std::string& url) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
           "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\" "
           "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n"
           "<Period><AdaptationSet mimeType=\"audio/mp2t\">"
           "<Representation id=\"a\" bandwidth=\"64000\" codecs=\"mp4a.40.2\">"
           "<BaseURL>" + url + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n";
  };
  const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" +
                          server.Url("/secret.ts") + "\n#EXT-X-ENDLIST\n";
  static const std::string kNot = ": not MPEG-TS, MP4 or packed audio (AAC, MP3, AC-3, E-AC-3)";
  const struct {
    std::string name;
    std::string bytes;
    bool asVideo;
  } cases[] = {
      {"DASH, http", dash(server.Url("/secret.ts")), false},
      {"DASH, file", dash("file:" + dir_->Join("French/seg0.ts")), false},
      {"DASH, file, as the video", dash("file:" + dir_->Join("French/seg0.ts")), true},
      {"HLS", hls, false},
  };
  testing_support::TempDir work;
  std::string video;
  for (const auto& seg : Segments("1")) video += seg;
  testing_support::WriteFile(work.Join("video.ts"), video);
  for (const auto& c : cases) {
    testing_support::WriteFile(work.Join("odd"), c.bytes);
    RemuxInput v{Kind::kVideo, "", "", c.asVideo ? work.Join("odd") : work.Join("video.ts")};
    RemuxInput a{Kind::kAudio, "en", "English", c.asVideo ? "" : work.Join("odd")};
    if (c.asVideo) a.file = dir_->Join("English/seg0.ts");
    auto remuxer = Remuxer::Start({Container::kMatroska, work.Join("out.mkv"), nullptr}, {v, a});
    ASSERT_TRUE(remuxer) << c.name;
    EXPECT_EQ((*remuxer)->Finish().message(),
              std::string(c.asVideo ? "remux: video" : "remux: audio \"English\"") + kNot)
        << c.name;
    EXPECT_EQ(server.Requests().size(), 0u) << c.name;
  }
}

// Packed audio of each kind HLS allows, behind the ID3 tag that carries
// its timestamp, is read as what it is.
TEST_F(RemuxTest, PackedAudioOfEveryKind) {
  // An ID3v2.4 tag with the PRIV frame of HLS packed audio's timestamp.
  const std::string owner = "com.apple.streaming.transportStreamTimestamp";
  const std::string frame = "PRIV" + std::string("\0\0\0", 3) +
                            static_cast<char>(owner.size() + 1 + 8) + std::string(2, '\0') +
                            owner + std::string(1, '\0') + std::string("\0\0\0\0\0\0\0\0", 8);
  const std::string id3 = std::string("ID3\x04\0\0\0\0\0", 9) +
                          static_cast<char>(frame.size()) + frame;
  static const struct {
    const char* codec;
    const char* format;
    const char* want;
  } cases[] = {
      {"aac", "adts", "aac"}, {"libmp3lame", "mp3", "mp3"}, {"ac3", "ac3", "ac3"},
      {"eac3", "eac3", "eac3"},
  };
  testing_support::TempDir work;
  for (const auto& c : cases) {
    const std::string raw = work.Join(std::string("audio.") + c.format);
    testing_support::ProcResult made = testing_support::RunProcess(
        {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
         "sine=duration=3:sample_rate=48000", "-c:a", c.codec, "-write_id3v2", "0", "-f",
         c.format, raw});
    ASSERT_EQ(made.status, 0) << c.codec << ": " << made.err;
    const std::string out = work.Join(std::string(c.format) + ".mkv");
    auto remuxer = Remuxer::Start({Container::kMatroska, out, nullptr},
                                  {{Kind::kVideo, "", ""}, {Kind::kAudio, "en", "English"}});
    ASSERT_TRUE(remuxer) << c.codec;
    ASSERT_EQ(Feed(**remuxer, {Segments("1"), {id3 + ReadFile(raw)}}).message(), "") << c.codec;
    std::string err;
    auto streams = testing_support::ProbeStreams(out, &err);
    EXPECT_EQ(Summary(streams), std::string("video,h264,;audio,") + c.want + ",eng;") << err;
  }
}

// A variant that declares a picture but whose segments hold only sound
// fails the remux, as an audio without sound does; one that declares
// none (an audio-only variant) gives its sound.
TEST_F(RemuxTest, AVideoThatDeclaresAPictureMustGiveOne) {
  testing_support::TempDir out;
  for (bool declared : {true, false}) {
    RemuxInput video{Kind::kVideo, "", "", ""};
    video.videoDeclared = declared;
    auto remuxer = Remuxer::Start({Container::kMatroska, out.Join("out.mkv"), nullptr},
                                  {video, {Kind::kAudio, "fr", "French"}});
    ASSERT_TRUE(remuxer);
    EXPECT_EQ(Feed(**remuxer, {Segments("English"), Segments("French")}).message(),
              declared ? "remux: video: no video stream in it" : "")
        << declared;
  }
}

TEST_F(RemuxTest, OutputsItCannotWrite) {
  StringSink sink;
  static const struct {
    Container container;
    const char* path;  // "" for the stream
    int inputs;        // video, then subtitles
    const char* want;
  } cases[] = {
      {Container::kMp4, "", 1, "remux: MP4 cannot be written to a stream"},
      {Container::kMp4, "/x.mp4", 2, "remux: subtitles go into Matroska only"},
      {Container::kMpegTs, "/no/such/dir/x.ts", 1,
       "remux: open /no/such/dir/x.ts: No such file or directory"},
      {Container::kMpegTs, "/x.ts", 0, "remux: no inputs"},
  };
  for (const auto& c : cases) {
    std::vector<RemuxInput> inputs = {{Kind::kVideo, "", ""}, {Kind::kSubtitle, "", ""}};
    inputs.resize(c.inputs);
    RemuxOutput output;
    output.container = c.container;
    output.path = c.path;
    if (output.path.empty()) output.sink = &sink;
    auto remuxer = Remuxer::Start(output, inputs);
    ASSERT_FALSE(remuxer) << c.want;
    EXPECT_EQ(remuxer.error().message(), c.want);
  }
}

// An output name where someone planted a symbolic link (a shared
// directory) is refused, and the link's target is left as it was.
TEST_F(RemuxTest, OutputThroughALinkIsRefused) {
  testing_support::TempDir out;
  testing_support::WriteFile(out.Join("target"), "precious");
  std::filesystem::create_symlink(out.Join("target"), out.Join("x.mp4"));
  auto remuxer = Remuxer::Start({Container::kMp4, out.Join("x.mp4"), nullptr},
                                {{Kind::kVideo, "", ""}});
  ASSERT_FALSE(remuxer);
  EXPECT_EQ(remuxer.error().message().rfind("remux: open " + out.Join("x.mp4") + ": ", 0), 0u)
      << remuxer.error().message();
  EXPECT_EQ(testing_support::ReadFile(out.Join("target")), "precious");
}

// After Abort every write fails as canceled, and the remuxer goes away
// without waiting for inputs that never closed.
TEST_F(RemuxTest, AbortEndsEveryWrite) {
  testing_support::TempDir out;
  auto remuxer = Remuxer::Start({Container::kMpegTs, out.Join("out.ts"), nullptr},
                                {{Kind::kVideo, "", ""}, {Kind::kAudio, "en", ""}}, 4096);
  ASSERT_TRUE(remuxer);
  const auto video = Segments("1");
  ASSERT_FALSE((*remuxer)->input(0).Write(Bytes(video[0])).err);
  (*remuxer)->Abort();
  WriteResult w = (*remuxer)->input(1).Write(Bytes(video[1]));
  EXPECT_TRUE(w.err.Is(ErrCanceled)) << w.err.message();
  EXPECT_EQ(w.n, 0);
}

// An output whose writes hang until it is let go, as a pipe nobody reads.
class StuckSink : public Sink {
 public:
  WriteResult Write(std::span<const uint8_t> p) override {
    std::unique_lock lock(mu_);
    stuck_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return {static_cast<int64_t>(p.size()), Error()};
  }
  bool WaitStuck() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stuck_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stuck_ = false;
  bool released_ = false;
};

// Whether `done` turns true within a time that only a hang passes.
bool Soon(const std::atomic<bool>& done) {
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done;
}

// A stop's callback calls FailInput while the muxer is stuck in a write of
// the output (holding the remux's lock): it returns at once, and the
// producers waiting on their full pipes get the stop's error at once, not
// when the write comes back.
TEST_F(RemuxTest, FailInputNeverWaitsForAStuckOutput) {
  StuckSink sink;
  auto remuxer = Remuxer::Start({Container::kMpegTs, "", &sink},
                                {{Kind::kVideo, "", ""}, {Kind::kAudio, "en", "English"}}, 4096);
  ASSERT_TRUE(remuxer);
  Remuxer& r = **remuxer;
  const std::vector<std::vector<std::string>> inputs = {Segments("1"), Segments("English")};
  std::atomic<int> producing{2};
  std::vector<Error> errs(2);
  std::vector<std::jthread> producers;
  for (size_t i = 0; i < inputs.size(); ++i) {
    producers.emplace_back([&, i] {
      for (const std::string& segment : inputs[i]) {
        if ((errs[i] = r.input(i).Write(Bytes(segment)).err)) break;
      }
      r.CloseInput(i);
      --producing;
    });
  }
  ASSERT_TRUE(sink.WaitStuck());
  std::atomic<bool> failed{false};
  std::jthread stopper([&] {
    r.FailInput(ErrCanceled);
    failed = true;
  });
  const bool returned = Soon(failed);
  std::atomic<bool> released{false};
  std::jthread watch([&] {
    while (producing != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    released = true;
  });
  const bool producersLetGo = Soon(released);
  sink.Release();
  producers.clear();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(producersLetGo);
  // Either producer may have handed over all its bytes before the stop
  // (the demuxers' probing can take a short input whole): what one gets is
  // the stop's error or none.
  for (const Error& err : errs) EXPECT_TRUE(!err || err.Is(ErrCanceled)) << err.message();
  EXPECT_TRUE(r.Finish().Is(ErrCanceled));
}

}  // namespace
}  // namespace hlsfetch
