#include "cli/plan.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/run.h"
#include "hls/variant.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::WriteFile;

class PlanTest : public testing_support::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    std::filesystem::create_directories(dir_.Join("v"));
    std::filesystem::create_directories(dir_.Join("a"));
    std::filesystem::create_directories(dir_.Join("s"));
    WriteFile(dir_.Join("master.m3u8"),
              "#EXTM3U\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"en\",NAME=\"English\","
              "DEFAULT=YES,URI=\"a/en.m3u8\"\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"fr\",NAME=\"French\","
              "URI=\"a/fr.m3u8\"\n"
              "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"en\",NAME=\"English\","
              "URI=\"s/en.m3u8\"\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=1000,RESOLUTION=320x240,AUDIO=\"aac\","
              "SUBTITLES=\"subs\"\n"
              "v/list.m3u8\n");
    for (const char* media : {"v/list.m3u8:seg0.ts", "a/en.m3u8:seg0.aac", "a/fr.m3u8:seg0.aac",
                              "s/en.m3u8:seg0.vtt"}) {
      const std::string entry(media);
      const size_t colon = entry.find(':');
      WriteFile(dir_.Join(entry.substr(0, colon)),
                "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + entry.substr(colon + 1) +
                    "\n#EXT-X-ENDLIST\n");
    }
  }

  // The settings as the run sequence makes them final for -i master.m3u8
  // -variant best -audio all -subs en -t tmp.
  Settings settingsFor(const std::string& output, bool separate) const {
    Settings s;
    s.input = dir_.Join("master.m3u8");
    s.output = dir_.Join(output);
    s.tmpDir = dir_.Join("tmp");
    s.thread = 5;
    s.variant = "best";
    s.variantChoice = *ParseVariantChoice("best");
    s.audio = "all";
    s.audioChoice = *ParseRenditionChoice("all");
    s.subs = "en";
    s.subsChoice = *ParseRenditionChoice("en");
    s.separate = separate;
    s.baseURL = BaseURLFor(s.input, "");
    return s;
  }
};

// Each track of a plan holds what is its own (its playlist, the base its
// URIs resolve against, where it goes, its directory) and points at the
// one settings value of the run for the rest, which its download reads.
TEST_F(PlanTest, TracksPointAtTheRunsSettings) {
  struct Want {
    std::string input;
    std::string output;
    std::string dirName;
    std::string vttFile;
  };
  static const struct {
    const char* output;
    bool separate;
    JoinKind join;
    std::vector<Want> audio;
    std::vector<Want> subs;
  } cases[] = {
      // Joined: the renditions are stored below -t, subtitles as a track.
      {"show.mkv",
       false,
       JoinKind::kFiles,
       {{"a/en.m3u8", "tmp/audio/joined.aac", "audio", ""},
        {"a/fr.m3u8", "tmp/audio2/joined.aac", "audio2", ""}},
       {{"s/en.m3u8", "tmp/subs/joined.vtt", "subs", ""}}},
      // Separate: the audio beside the output, subtitles in a .vtt beside it.
      {"show.mp4",
       true,
       JoinKind::kFiles,
       {{"a/en.m3u8", "show.audio.aac", "audio", ""},
        {"a/fr.m3u8", "show.audio.fr.aac", "audio2", ""}},
       {{"s/en.m3u8", "tmp/subs/joined.vtt", "subs", "show.en.vtt"}}},
  };
  for (const auto& c : cases) {
    const Settings s = settingsFor(c.output, c.separate);
    Client client;
    auto plan = PlanRun(s, client, {});
    ASSERT_TRUE(plan.has_value()) << c.output << ": " << plan.error().message();
    EXPECT_EQ(plan->join, c.join) << c.output;
    EXPECT_EQ(plan->video.settings, &s) << c.output;
    EXPECT_EQ(plan->video.input, dir_.Join("v/list.m3u8")) << c.output;
    EXPECT_EQ(plan->video.baseURL, dir_.Join("v/")) << c.output;
    EXPECT_EQ(plan->video.output, s.output) << c.output;
    auto check = [&](const std::vector<RenditionPlan>& got, const std::vector<Want>& want) {
      ASSERT_EQ(got.size(), want.size()) << c.output;
      for (size_t i = 0; i < got.size(); ++i) {
        const TrackPlan& t = got[i].track;
        EXPECT_EQ(t.settings, &s) << c.output << " " << i;
        EXPECT_EQ(t.input, dir_.Join(want[i].input)) << c.output << " " << i;
        EXPECT_EQ(t.baseURL, DirName(t.input) + "/") << c.output << " " << i;
        // Made by joining paths, in the system's separators.
        EXPECT_EQ(t.output, JoinPath(dir_.path(), want[i].output)) << c.output << " " << i;
        EXPECT_EQ(t.dirName, want[i].dirName) << c.output << " " << i;
        EXPECT_EQ(got[i].vttFile, want[i].vttFile.empty() ? "" : dir_.Join(want[i].vttFile))
            << c.output << " " << i;
      }
    };
    check(plan->audio, c.audio);
    check(plan->subs, c.subs);
    // A rendition's download: its own playlist, base and output, the run's
    // workers and retries.
    const TrackPlan& fr = plan->audio[1].track;
    const DownloadOptions o = DownloadOptionsFor(fr, {}, nullptr);
    EXPECT_EQ(o.input, fr.input) << c.output;
    EXPECT_EQ(o.output, fr.output) << c.output;
    EXPECT_EQ(o.plan.baseURL, fr.baseURL) << c.output;
    EXPECT_EQ(o.thread, 5) << c.output;
    EXPECT_EQ(o.retry, s.retry) << c.output;
  }
}

}  // namespace
}  // namespace hlsfetch
