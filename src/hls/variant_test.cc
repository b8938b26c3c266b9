#include "hls/variant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hlsfetch {
namespace {

VariantEntry Variant(int64_t bandwidth, int64_t width = 0, int64_t height = 0,
                     bool iFrameOnly = false) {
  VariantEntry v;
  v.uri = std::to_string(bandwidth) + ".m3u8";
  v.bandwidth = bandwidth;
  v.width = width;
  v.height = height;
  v.iFrameOnly = iFrameOnly;
  return v;
}

Playlist Master(std::vector<VariantEntry> variants) {
  Playlist pl;
  pl.kind = PlaylistKind::kMaster;
  pl.variants = std::move(variants);
  return pl;
}

TEST(VariantTest, ParseVariantChoice) {
  using Kind = VariantChoice::Kind;
  static const struct {
    const char* text;
    bool ok;
    VariantChoice want;
  } cases[] = {
      {"best", true, {Kind::kBest, 0}},
      {"worst", true, {Kind::kWorst, 0}},
      {"1", true, {Kind::kNumber, 1}},
      {"12", true, {Kind::kNumber, 12}},
      {"007", true, {Kind::kNumber, 7}},
      {"0", false, {}},
      {"-1", false, {}},
      {"+2", false, {}},
      {"0x2", false, {}},
      {"2 ", false, {}},
      {"", false, {}},
      {"Best", false, {}},
      {"99999999999999999999", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseVariantChoice(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().message(), "want best, worst or a variant number from 1") << c.text;
    }
  }
}

TEST(VariantTest, ChooseVariant) {
  using Kind = VariantChoice::Kind;
  const VariantChoice best{Kind::kBest, 0}, worst{Kind::kWorst, 0};
  const struct {
    const char* name;
    std::vector<VariantEntry> variants;
    VariantChoice choice;
    size_t want;
  } cases[] = {
      {"best: highest bandwidth", {Variant(800), Variant(3000), Variant(1500)}, best, 1},
      {"worst: lowest bandwidth", {Variant(800), Variant(3000), Variant(400)}, worst, 2},
      {"best: tie goes to the larger picture",
       {Variant(3000, 1280, 720), Variant(3000, 1920, 1080), Variant(900)}, best, 1},
      {"worst: tie goes to the larger picture",
       {Variant(500, 320, 180), Variant(500, 640, 360), Variant(900)}, worst, 1},
      {"equal in all: the first", {Variant(500, 640, 360), Variant(500, 640, 360)}, best, 0},
      {"I-frame variants are never best", {Variant(800), Variant(9000, 0, 0, true)}, best, 0},
      {"nor worst", {Variant(10, 0, 0, true), Variant(800)}, worst, 1},
      {"a number is the playlist's order", {Variant(800), Variant(300), Variant(900)},
       {Kind::kNumber, 2}, 1},
      {"a number may name an I-frame variant", {Variant(800), Variant(90, 0, 0, true)},
       {Kind::kNumber, 2}, 1},
  };
  for (const auto& c : cases) {
    auto got = ChooseVariant(Master(c.variants), c.choice);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(VariantTest, ChooseVariantErrors) {
  using Kind = VariantChoice::Kind;
  const struct {
    std::vector<VariantEntry> variants;
    VariantChoice choice;
    const char* err;
  } cases[] = {
      {{Variant(1), Variant(2), Variant(3)}, {Kind::kNumber, 4},
       "-variant 4: the playlist lists 3 variants"},
      {{Variant(1)}, {Kind::kNumber, 2}, "-variant 2: the playlist lists 1 variant"},
      {{}, {Kind::kNumber, 1}, "-variant 1: the playlist lists 0 variants"},
      {{}, {Kind::kBest, 0}, "-variant best: the playlist lists no variants"},
      {{Variant(1, 0, 0, true)}, {Kind::kWorst, 0},
       "-variant worst: the playlist lists only I-frame variants"},
  };
  for (const auto& c : cases) {
    auto got = ChooseVariant(Master(c.variants), c.choice);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(VariantTest, FormatBandwidth) {
  static const struct {
    int64_t bps;
    const char* want;
  } cases[] = {
      {2560000, "2.56 Mbit/s"}, {1280000, "1.28 Mbit/s"}, {12000000, "12 Mbit/s"},
      {1000000, "1 Mbit/s"},    {1234567, "1.23 Mbit/s"}, {640000, "640 kbit/s"},
      {64500, "64.5 kbit/s"},   {1500, "1.5 kbit/s"},     {1, "0 kbit/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBandwidth(c.bps), c.want) << c.bps;
}

TEST(VariantTest, DescribeVariant) {
  VariantEntry full{"v.m3u8", 2560000, 1280, 720, "avc1.64001f,mp4a.40.2", 29.97, "aac", false};
  EXPECT_EQ(DescribeVariant(full, "https://host/v.m3u8"),
            "1280x720, 2.56 Mbit/s, codecs \"avc1.64001f,mp4a.40.2\", 29.97 fps, audio \"aac\", "
            "https://host/v.m3u8");
  VariantEntry bare{"v.m3u8", 0, 0, 0, "", 0, "", false};
  EXPECT_EQ(DescribeVariant(bare, "media/v.m3u8"), "media/v.m3u8");
  VariantEntry iframes{"i.m3u8", 86000, 640, 360, "", 25, "", true};
  EXPECT_EQ(DescribeVariant(iframes, "http://u:secret@host/i.m3u8"),
            "640x360, 86 kbit/s, 25 fps, I-frames only, http://u:***@host/i.m3u8");
}

TEST(VariantTest, AudioRendition) {
  auto audio = [](const char* group, const char* name, const char* uri, bool isDefault) {
    return RenditionEntry{"AUDIO", group, name, "", uri, isDefault};
  };
  VariantEntry v = Variant(1000);
  v.audio = "aac";
  const struct {
    const char* name;
    std::vector<RenditionEntry> renditions;
    const char* want;  // the chosen URI, nullptr for none
  } cases[] = {
      {"the default one",
       {audio("aac", "fr", "fr.m3u8", false), audio("aac", "en", "en.m3u8", true)}, "en.m3u8"},
      {"else the first of the group",
       {audio("other", "x", "x.m3u8", true), audio("aac", "fr", "fr.m3u8", false),
        audio("aac", "en", "en.m3u8", false)},
       "fr.m3u8"},
      {"not another type",
       {RenditionEntry{"SUBTITLES", "aac", "subs", "", "s.m3u8", true},
        audio("aac", "en", "en.m3u8", false)},
       "en.m3u8"},
      {"the default is inside the variant",
       {audio("aac", "main", "", true), audio("aac", "en", "en.m3u8", false)}, nullptr},
      {"no rendition of the group", {audio("other", "x", "x.m3u8", true)}, nullptr},
  };
  for (const auto& c : cases) {
    Playlist master = Master({v});
    master.renditions = c.renditions;
    auto got = AudioRendition(master, v);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->uri, c.want) << c.name;
    }
  }
  // A variant that names no group has no separate audio.
  Playlist master = Master({Variant(1)});
  master.renditions = {audio("", "en", "en.m3u8", true)};
  EXPECT_FALSE(AudioRendition(master, master.variants[0]).has_value());
}

TEST(VariantTest, MediaExtensionAndAudioOutputPath) {
  auto media = [](const char* uri, bool map) {
    Playlist pl;
    SegmentEntry seg;
    seg.uri = uri;
    pl.segments.push_back(seg);
    if (map) pl.maps.push_back(MapEntry{"init.mp4", std::nullopt, std::nullopt});
    return pl;
  };
  static const struct {
    const char* uri;
    bool map;
    const char* want;
  } extensions[] = {
      {"seg0.ts", false, ".ts"},
      {"https://h/a.b/seg0.AAC?x=1.mp4#y.z", false, ".aac"},
      {"seg0.m4s", true, ".mp4"},
      {"seg0", false, ".ts"},
      {"dir.v/seg0", false, ".ts"},
      {".hidden", false, ".ts"},
      {"seg.toolongext", false, ".ts"},
      {"seg.t-s", false, ".ts"},
  };
  for (const auto& c : extensions) {
    EXPECT_EQ(MediaExtension(media(c.uri, c.map)), c.want) << c.uri;
  }
  EXPECT_EQ(MediaExtension(Playlist()), ".ts");

  static const struct {
    const char* output;
    const char* ext;
    const char* want;
  } paths[] = {
      {"show.ts", ".ts", "show.audio.ts"},
      {"show.mp4", ".mp4", "show.audio.mp4"},
      {"dir/show.mkv", ".aac", "dir/show.audio.aac"},
      {"show", ".ts", "show.audio.ts"},
      {"my.dir/show", ".ts", "my.dir/show.audio.ts"},
      {"dir/.show", ".ts", "dir/.show.audio.ts"},
      {"a.b.ts", ".ts", "a.b.audio.ts"},
  };
  for (const auto& c : paths) EXPECT_EQ(AudioOutputPath(c.output, c.ext), c.want) << c.output;
}

}  // namespace
}  // namespace hlsfetch
