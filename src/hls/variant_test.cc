#include "hls/variant.h"

#include "base/quote.h"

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

const char* const kWant =
    "want best, worst, a variant number from 1, or a height (720p), a size (1280x720), a "
    "bound (720p-) or a codec (h264, hevc, av1, vp9) joined by commas";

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
      EXPECT_EQ(got.error().message(), kWant) << c.text;
    }
  }
}

// What a variant is, as -variant reads it: terms joined by commas, each
// of its kind at most once; a bare number stays the listing's number.
TEST(VariantTest, ParseVariantChoiceByWhatItIs) {
  using Kind = VariantChoice::Kind;
  auto choice = [](Kind kind, int64_t height, int64_t width, int64_t maxHeight,
                   const char* codec, const char* text) {
    VariantChoice c{kind, 0};
    c.height = height;
    c.width = width;
    c.maxHeight = maxHeight;
    c.codec = codec;
    c.text = text;
    return c;
  };
  static const struct {
    const char* text;
    bool ok;
    VariantChoice want;
  } cases[] = {
      {"720p", true, choice(Kind::kBest, 720, 0, 0, "", "720p")},
      {"720", true, {Kind::kNumber, 720}},
      {"1280x720", true, choice(Kind::kBest, 720, 1280, 0, "", "1280x720")},
      {"720p-", true, choice(Kind::kBest, 0, 0, 720, "", "720p-")},
      {"hevc", true, choice(Kind::kBest, 0, 0, 0, "hevc", "hevc")},
      {"hevc,1080p-", true, choice(Kind::kBest, 0, 0, 1080, "hevc", "hevc,1080p-")},
      {"1080p-,worst,av1", true, choice(Kind::kWorst, 0, 0, 1080, "av1", "1080p-,worst,av1")},
      {"vp9,360p", true, choice(Kind::kBest, 360, 0, 0, "vp9", "vp9,360p")},
      {"h264,hevc", false, {}},
      {"720p,1280x720", false, {}},
      {"best,worst,720p", false, {}},
      {"best,worst", false, {}},
      {"720p,", false, {}},
      {",720p", false, {}},
      {"0p", false, {}},
      {"p", false, {}},
      {"720P", false, {}},
      {"1280x", false, {}},
      {"x720", false, {}},
      {"1280x720p", false, {}},
      {"-720p", false, {}},
      {"H264", false, {}},
      {"avc", false, {}},
      {"720p,2", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseVariantChoice(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().message(), kWant) << c.text;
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

// A ladder of h264 and hevc variants, an I-frame one, one without
// RESOLUTION and CODECS.
Playlist Ladder() {
  auto v = [](int64_t bandwidth, int64_t width, int64_t height, const char* codecs) {
    VariantEntry e = Variant(bandwidth, width, height);
    e.codecs = codecs;
    return e;
  };
  return Master({
      v(800000, 640, 360, "avc1.4d401e,mp4a.40.2"),           // 1
      v(2500000, 1280, 720, "avc1.64001f,mp4a.40.2"),         // 2
      v(5000000, 1920, 1080, "avc1.640028,mp4a.40.2"),        // 3
      v(1800000, 1280, 720, "hvc1.2.4.L93.B0,mp4a.40.2"),     // 4
      v(3500000, 1920, 1080, "hev1.2.4.L120.B0,mp4a.40.2"),   // 5
      v(1500000, 960, 720, "avc3.64001f"),                    // 6: another 720p, narrower
      v(9000000, 1280, 720, "avc1.64001f"),                   // 7: I-frames only
      v(64000, 0, 0, ""),                                     // 8: audio only
  });
}

TEST(VariantTest, ChooseVariantByWhatItIs) {
  Playlist ladder = Ladder();
  ladder.variants[6].iFrameOnly = true;
  static const struct {
    const char* text;
    size_t want;  // the listing's number
  } cases[] = {
      // Of the variants that are all it asks for, the best (or worst) by
      // bandwidth; never the I-frame one.
      {"720p", 2},
      {"720p,worst", 6},
      {"1280x720", 2},
      {"960x720", 6},
      {"480p-", 1},
      {"720p-", 2},
      {"1080p-", 3},
      {"1080p-,worst", 1},
      {"hevc", 5},
      {"hevc,720p-", 4},
      {"hevc,worst", 4},
      {"h264,1080p", 3},
      {"1920x1080,hevc", 5},
  };
  for (const auto& c : cases) {
    auto choice = ParseVariantChoice(c.text);
    ASSERT_TRUE(choice.has_value()) << c.text;
    auto got = ChooseVariant(ladder, *choice);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got + 1, c.want) << c.text;
  }
}

TEST(VariantTest, ChooseVariantByWhatItIsFinds) {
  Playlist ladder = Ladder();
  ladder.variants[6].iFrameOnly = true;
  const std::string there =
      "1 640x360 h264 800 kbit/s, 2 1280x720 h264 2.5 Mbit/s, 3 1920x1080 h264 5 Mbit/s, "
      "4 1280x720 hevc 1.8 Mbit/s, 5 1920x1080 hevc 3.5 Mbit/s, 6 960x720 h264 1.5 Mbit/s, "
      "8 64 kbit/s";
  static const char* const unmatched[] = {"av1", "2160p", "240p-", "hevc,360p", "1280x1080"};
  for (const char* text : unmatched) {
    auto got = ChooseVariant(ladder, *ParseVariantChoice(text));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(),
              std::string("-variant ") + text + ": no variant matches; the playlist has " + there);
  }
  auto none = ChooseVariant(Master({}), *ParseVariantChoice("720p"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "-variant 720p: the playlist lists no variants");
  auto iframes = ChooseVariant(Master({Variant(1, 640, 360, true)}), *ParseVariantChoice("360p"));
  ASSERT_FALSE(iframes.has_value());
  EXPECT_EQ(iframes.error().message(), "-variant 360p: the playlist lists only I-frame variants");
}

TEST(VariantTest, CodecFamily) {
  static const struct {
    const char* codecs;
    const char* want;
  } cases[] = {
      {"avc1.64001f,mp4a.40.2", "h264"}, {"avc3.64001f", "h264"},
      {"mp4a.40.2, hvc1.2.4.L93.B0", "hevc"}, {"hev1.1.6.L93.B0", "hevc"},
      {"av01.0.08M.08", "av1"},          {"vp09.00.10.08", "vp9"},
      {"mp4a.40.2", ""},                 {"", ""},
      {"avc1x.64", ""},                  {"ac-3,avc1", "h264"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodecFamily(c.codecs), c.want) << c.codecs;
}

// The listing names each variant by what it answers to: its height, and
// its codec family only where the variants differ in it.
TEST(VariantTest, ListingLinesNameTheVariants) {
  Playlist ladder = Ladder();
  ladder.variants.resize(3);
  ladder.variants.push_back(Variant(86000, 640, 360, true));
  ladder.variants.push_back(Variant(64000));
  auto locate = [](const std::string& uri) { return "https://h/" + uri; };
  std::vector<std::string> lines = ListingLines(ladder, locate);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "variant 1 (360p): 640x360, 800 kbit/s, codecs \"avc1.4d401e,mp4a.40.2\", "
            "https://h/800000.m3u8");
  EXPECT_EQ(lines[3], "variant 4: 640x360, 86 kbit/s, I-frames only, https://h/86000.m3u8");
  EXPECT_EQ(lines[4], "variant 5: 64 kbit/s, https://h/64000.m3u8");

  Playlist mixed = Ladder();
  std::vector<std::string> names;
  for (size_t i = 0; i < mixed.variants.size(); ++i) names.push_back(VariantName(mixed, i));
  EXPECT_EQ(names, (std::vector<std::string>{"h264,360p", "h264,720p", "h264,1080p", "hevc,720p",
                                             "hevc,1080p", "h264,720p", "h264,720p", ""}));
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

TEST(VariantTest, MediaExtension) {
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
}

}  // namespace
}  // namespace hlsfetch

namespace hlsfetch {
namespace {

// A master with two audio groups and a subtitle group: the second group's
// languages narrow the first's, and one rendition is inside the variant.
Playlist RenditionsMaster() {
  Playlist pl;
  pl.kind = PlaylistKind::kMaster;
  VariantEntry v = Variant(1000000);
  v.audio = "aac";
  v.subtitles = "subs";
  VariantEntry other = Variant(64000);
  other.audio = "ac3";
  pl.variants = {v, other, Variant(32000)};
  pl.renditions = {
      {"AUDIO", "aac", "English", "en", "en.m3u8", false, "2"},
      {"AUDIO", "aac", "Português", "pt-BR", "pt.m3u8", false, "2"},
      {"AUDIO", "ac3", "English 5.1", "en", "en51.m3u8", true, "6"},
      {"AUDIO", "aac", "Français", "fr", "fr.m3u8", true, "1"},
      {"AUDIO", "aac", "Commentary", "en-US", "", false},
      {"SUBTITLES", "subs", "English", "en", "s/en.m3u8", false},
      {"SUBTITLES", "subs", "English SDH", "en", "s/sdh.m3u8", true},
      {"SUBTITLES", "subs", "Deutsch", "de", "s/de.m3u8", false},
  };
  return pl;
}

std::string Names(const Playlist& pl, const std::vector<size_t>& chosen) {
  std::string out;
  for (size_t i : chosen) out += "[" + pl.renditions[i].name + "]";
  return out;
}

TEST(VariantTest, DescribeRenditions) {
  const std::vector<std::string> want = {
      "audio 1: group \"aac\", language en, \"English\", 2 channels, https://h/en.m3u8",
      "audio 2: group \"aac\", language pt-BR, \"Português\", 2 channels, https://h/pt.m3u8",
      "audio 3: group \"ac3\", language en, \"English 5.1\", 6 channels, default, "
      "https://h/en51.m3u8",
      "audio 4: group \"aac\", language fr, \"Français\", 1 channel, default, https://h/fr.m3u8",
      "audio 5: group \"aac\", language en-US, \"Commentary\", in the variant's stream",
      "subtitles 1: group \"subs\", language en, \"English\", https://h/s/en.m3u8",
      "subtitles 2: group \"subs\", language en, \"English SDH\", default, https://h/s/sdh.m3u8",
      "subtitles 3: group \"subs\", language de, \"Deutsch\", https://h/s/de.m3u8",
  };
  EXPECT_EQ(DescribeRenditions(RenditionsMaster(),
                               [](const std::string& uri) { return "https://h/" + uri; }),
            want);
  EXPECT_TRUE(DescribeRenditions(Master({Variant(1)}), [](const std::string& u) { return u; })
                  .empty());
  // A LANGUAGE that is no tag reaches the terminal quoted, escapes and all.
  Playlist odd = RenditionsMaster();
  odd.renditions[0].language = "e\x1b[2Jn";
  EXPECT_EQ(DescribeRenditions(odd, [](const std::string& uri) { return uri; })[0],
            "audio 1: group \"aac\", language " + Quote("e\x1b[2Jn") +
                ", \"English\", 2 channels, en.m3u8");
  EXPECT_EQ(Quote("e\x1b[2Jn").find('\x1b'), std::string::npos);
}

TEST(VariantTest, ChooseAudioAndSubtitles) {
  const Playlist pl = RenditionsMaster();
  const std::string aacHas =
      "no audio rendition of group \"aac\" matches; it has 1 en \"English\", 2 pt-BR "
      "\"Português\", 4 fr \"Français\", 5 en-US \"Commentary\"";
  const std::string subsHas =
      "no subtitle rendition of group \"subs\" matches; it has 1 en \"English\", 2 en "
      "\"English SDH\", 3 de \"Deutsch\"";
  static const struct {
    bool subs;
    int variant;
    const char* option;
    std::string want;  // the chosen names, or the error
  } cases[] = {
      // Not given: the group's default, none for subtitles.
      {false, 0, "", "[Français]"},
      {false, 1, "", "[English 5.1]"},
      {false, 2, "", ""},
      {true, 0, "", ""},
      // A language, its prefix, letter case aside; of two, the default.
      {false, 0, "pt-br", "[Português]"},
      {false, 0, "pt", "[Português]"},
      {false, 0, "en", "[English]"},
      {true, 0, "en", "[English SDH]"},
      {true, 0, "DE", "[Deutsch]"},
      // A name.
      {false, 0, "français", "[Français]"},
      {true, 0, "English", "[English]"},
      {true, 0, "english sdh", "[English SDH]"},
      // A number of the listing, in the variant's group.
      {false, 0, "2", "[Português]"},
      {true, 0, "3", "[Deutsch]"},
      // All of the group; one in the variant's stream needs nothing.
      {false, 0, "all", "[English][Português][Français]"},
      {true, 0, "all", "[English][English SDH][Deutsch]"},
      {false, 0, "Commentary", ""},
      // Nothing that matches, or nothing to choose from.
      {false, 0, "p", "-audio p: " + aacHas},
      {false, 0, "de", "-audio de: " + aacHas},
      {false, 0, "3", "-audio 3: " + aacHas},
      {false, 0, "03", "-audio 03: " + aacHas},  // named as written
      {true, 0, "fr", "-subs fr: " + subsHas},
      {false, 2, "en", "-audio en: the variant has no audio group"},
      {true, 1, "all", "-subs all: the variant has no subtitle group"},
      // Refused as the command line is read, before any playlist.
      {false, 0, "0", "want a language, a name, a number from 1 or all"},
  };
  for (const auto& c : cases) {
    const VariantEntry& variant = pl.variants[c.variant];
    auto choice = ParseRenditionChoice(c.option);
    if (!choice) {
      EXPECT_EQ(choice.error().message(), c.want) << c.option;
      continue;
    }
    auto got = c.subs ? ChooseSubtitles(pl, variant, *choice) : ChooseAudio(pl, variant, *choice);
    EXPECT_EQ(got ? Names(pl, *got) : got.error().message(), c.want)
        << (c.subs ? "-subs " : "-audio ") << c.option << " variant " << c.variant;
  }
}

}  // namespace
}  // namespace hlsfetch
