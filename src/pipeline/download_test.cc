#include "pipeline/download.h"

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/progress.h"
#include "pipeline/worker.h"
#include "support/log_capture.h"
#include "support/segments.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::CountOpenFds;
using testing_support::FileExists;
using testing_support::Hex;
using testing_support::Seg;
using testing_support::ReadFile;
using testing_support::SequenceIv;
using testing_support::WriteFile;

// "s<i>.ts", built so that g++ 12 sees no overflow in it.
std::string segName(int i) {
  std::string name = "s";
  name += std::to_string(i);
  name += ".ts";
  return name;
}

class DownloadTest : public testing_support::LogCaptureTest {};

// The whole planner with local files: a stream with a key rotation, stored
// by several workers and merged in playlist order.
TEST_F(DownloadTest, LocalStream) {
  testing_support::Stream s(/*mediaSequence=*/500);
  const std::string k1(16, '\x01'), k2(16, '\x02');
  s.AddFile("k1.bin", k1);
  s.AddFile("k2.bin", k2);
  s.Segments(3, 3000);
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\"");
  s.SetKey(k1);
  s.Segments(4, 5000);
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\",IV=0x" + Hex(SequenceIv(1)));
  s.SetKey(k2, SequenceIv(1));
  s.Segments(4, 100);
  s.Tag("#EXT-X-KEY:METHOD=NONE");
  s.ClearKey();
  s.Segments(2, 64);
  s.WriteTo(dir_.path());

  std::vector<SegmentEntry> segs;
  // The stream's playlist, as the parser would give it.
  uint64_t seq = 500;
  for (const auto& [name, content] : s.Files()) {
    if (!name.starts_with("seg")) continue;
    SegmentEntry e = Seg(seq, name);
    if (seq == 503) e.keyInfo = KeyEntry{"AES-128", "k1.bin", ""};
    if (seq == 507) e.keyInfo = KeyEntry{"AES-128", "k2.bin", "0x" + Hex(SequenceIv(1))};
    if (seq == 511) e.keyInfo = KeyEntry{"NONE", "", ""};
    segs.push_back(e);
    ++seq;
  }
  Playlist pl;
  pl.segments = segs;
  pl.segments.push_back(Seg(999, ""));  // no URI: the end
  pl.segments.push_back(Seg(1000, "seg500.ts"));

  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const std::string parts = dir_.Join("parts" + std::to_string(threads));
    std::filesystem::create_directory(parts);
    DownloadOptions settings;
    settings.output = dir_.Join("out.ts");
    settings.plan.baseURL = dir_.path() + "/";
    settings.thread = threads;
    Client client;
    WorkDir dir(parts);
    ASSERT_FALSE(download(settings, client, dir, pl));
    EXPECT_EQ(ReadFile(settings.output), s.Plaintext());
    EXPECT_TRUE(std::filesystem::is_empty(parts));
    // The last line says the run is complete, and with what.
    // The path after the arrow as text: it is no pattern (a Windows path's
    // backslashes), and gtest's own patterns there know no brackets.
    const std::string done = OutLines().back();
    const std::string arrow = " -> " + settings.output;
    ASSERT_TRUE(done.ends_with(arrow)) << done;
    EXPECT_TRUE(std::regex_match(done.substr(0, done.size() - arrow.size()),
                                 std::regex("done: 13 segments, " +
                                            FormatBytes(s.Plaintext().size()) +
                                            " in 0:0[0-9] \\([0-9.]+ [KMG]?i?B/s\\)")))
        << done;
    ResetLogs();
  }

  // With -nomerge the line names the temporary directory instead.
  DownloadOptions settings;
  const std::string kept = dir_.Join("kept");
  std::filesystem::create_directory(kept);
  settings.plan.baseURL = dir_.path() + "/";
  settings.noMerge = true;
  Client client;
  WorkDir dir(kept);
  ASSERT_FALSE(download(settings, client, dir, pl));
  const std::string done = OutLines().back();
  EXPECT_TRUE(done.starts_with("done: 13 segments, " + FormatBytes(s.Plaintext().size()) + " in "))
      << done;
  EXPECT_TRUE(done.ends_with(" -> " + kept)) << done;
}

TEST(DoneLineTest, Units) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  // 1536 / 1024 = 1.5, while 1023 is the last count shown in plain bytes.
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(800.0 * 1024 * 1024), "800.0 MiB");
  EXPECT_EQ(FormatDuration(7), "0:07");
  EXPECT_EQ(FormatDuration(3723), "1:02:03");
}

// The first failure of a run comes back from download after every worker
// has ended: no output under its name, nothing left open.
TEST_F(DownloadTest, FailuresComeBackAfterThePoolIsJoined) {
  for (int i = 0; i < 40; ++i) WriteFile(dir_.Join(segName(i)), "x");
  WriteFile(dir_.Join("k.bin"), std::string(16, 'k'));
  struct Case {
    const char* name;
    std::vector<SegmentEntry> segs;
    int64_t retry;
    std::string want;
    bool segmentFailed;
  };
  auto many = [](std::vector<SegmentEntry> tail) {
    std::vector<SegmentEntry> segs;
    for (int i = 0; i < 30; ++i) segs.push_back(Seg(i, segName(i)));
    for (auto& s : tail) segs.push_back(std::move(s));
    return segs;
  };
  const std::vector<Case> cases = {
      {"a segment fails every attempt", many({Seg(30, "gone.ts"), Seg(31, "s31.ts")}), 1,
       "seg 30 failed after 1 retries", true},
      {"the first segment fails, the queue is full behind it",
       [] {
         std::vector<SegmentEntry> segs = {Seg(0, "gone.ts")};
         for (int i = 1; i < 40; ++i) segs.push_back(Seg(i, segName(i)));
         return segs;
       }(),
       0, "seg 0 failed after 0 retries", true},
      {"a key cannot be fetched",
       many({Seg(30, "s30.ts", KeyEntry{"AES-128", "nokey.bin", ""})}), 3,
       "fetch key failed: open " + dir_.path() + "/nokey.bin: No such file or directory",
       false},
  };
  int before = -1;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string parts = dir_.Join("parts");
      std::filesystem::remove_all(parts);
      std::filesystem::create_directory(parts);
      Playlist pl;
      pl.segments = c.segs;
      for (int threads : {1, 3}) {
        DownloadOptions settings;
            settings.output = dir_.Join("out.ts");
        settings.plan.baseURL = dir_.path() + "/";
        settings.thread = threads;
        settings.retry = c.retry;
        Client client;
        WorkDir dir(parts);
        Error err = download(settings, client, dir, pl);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), c.want);
        EXPECT_EQ(err.Is(ErrSegmentFailed), c.segmentFailed);
        EXPECT_FALSE(FileExists(settings.output));
      }
    }
    // A first round lets the libraries make what they keep for the life of
    // the process.
    if (round == 0) before = CountOpenFds();
  }
  EXPECT_EQ(CountOpenFds(), before);
}


// Two playlists as tracks of one run, one pool serving both: their
// segments share sequence numbers, and with no memory to wait in each one
// goes through a temporary file of its track's own directory, so that
// each output is its own playlist's, whole. A track that fails for good
// fails the run: no output under either name, no "done:" line.
TEST_F(DownloadTest, TracksOfOneRun) {
  std::filesystem::create_directories(dir_.Join("v"));
  std::filesystem::create_directories(dir_.Join("a"));
  std::string video, audio;
  std::vector<SegmentEntry> vsegs, asegs;
  for (int i = 0; i < 12; ++i) {
    const std::string v(3000 + i, static_cast<char>('A' + i));
    const std::string a(700 + i, static_cast<char>('a' + i));
    WriteFile(dir_.Join("v/" + segName(i)), v);
    WriteFile(dir_.Join("a/" + segName(i)), a);
    video += v;
    audio += a;
    vsegs.push_back(Seg(i, segName(i)));
    asegs.push_back(Seg(i, segName(i)));
  }
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    ResetLogs();
    Playlist vpl;
    vpl.segments = vsegs;
    Playlist apl;
    apl.segments = asegs;
    if (failing) apl.segments[5].uri = "gone.ts";
    std::filesystem::remove(dir_.Join("video.ts"));
    std::filesystem::remove(dir_.Join("audio.ts"));
    std::filesystem::remove_all(dir_.Join("tv"));
    std::filesystem::remove_all(dir_.Join("ta"));
    std::filesystem::create_directories(dir_.Join("tv"));
    std::filesystem::create_directories(dir_.Join("ta"));
    WorkDir vdir(dir_.Join("tv"));
    WorkDir adir(dir_.Join("ta"));
    std::vector<TrackDownload> tracks(2);
    tracks[0].options.output = dir_.Join("video.ts");
    tracks[0].options.plan.baseURL = dir_.path() + "/v/";
    tracks[0].options.thread = 3;
    tracks[0].options.retry = 0;
    tracks[0].options.budget = 0;
    tracks[0].dir = &vdir;
    tracks[0].playlist = &vpl;
    tracks[1].options = tracks[0].options;
    tracks[1].options.output = dir_.Join("audio.ts");
    tracks[1].options.plan.baseURL = dir_.path() + "/a/";
    tracks[1].dir = &adir;
    tracks[1].playlist = &apl;
    tracks[1].name = "audio \"en\"";
    Client client;
    Error err = downloadTracks(tracks, client);
    if (failing) {
      EXPECT_EQ(err.message(), "seg 5 failed after 0 retries");
      EXPECT_FALSE(FileExists(dir_.Join("video.ts")));
      EXPECT_FALSE(FileExists(dir_.Join("audio.ts")));
      for (const std::string& line : OutLines()) EXPECT_FALSE(line.starts_with("done: ")) << line;
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(ReadFile(dir_.Join("video.ts")) == video);
    EXPECT_TRUE(ReadFile(dir_.Join("audio.ts")) == audio);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("tv")));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("ta")));
  }
}

}  // namespace
}  // namespace hlsfetch
