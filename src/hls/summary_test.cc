#include "hls/summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hlsfetch {
namespace {

Playlist mustParse(const std::string& text) {
  auto pl = parsePlaylistText(text);
  EXPECT_TRUE(pl.has_value()) << pl.error().message();
  return pl.value_or(Playlist());
}

TEST(SummaryTest, DateTimes) {
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000Z"},
      {"2024-05-01T12:00:00.25+02:00", "2024-05-01T10:00:00.250Z"},
      {"2024-05-01T00:30:00.123456-0130", "2024-05-01T02:00:00.123Z"},
      {"2024-03-01T00:10:00+01", "2024-02-29T23:10:00.000Z"},
      {"1970-01-01T00:00:00z", "1970-01-01T00:00:00.000Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {"2000-12-31t23:59:59.999Z", "2000-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDateTimeMillis(DateTimeMillis(c.text)), c.want) << c.text;
  }
  EXPECT_EQ(DateTimeMillis("1970-01-02T00:00:01.5Z"), 86401500);
}

// Each kind of playlist, and what a download of it would meet: the
// methods of its keys (maps' too) once each, its maps, discontinuities,
// gaps, and the span from the first date to the end of the last segment.
TEST(SummaryTest, MediaPlaylists) {
  const std::string body =
      "#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k0\"\n#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00Z\n#EXTINF:4,\na.m4s\n"
      "#EXT-X-KEY:METHOD=NONE\n#EXTINF:4,\nb.m4s\n"
      "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T11:00:00Z\n#EXTINF:2.5,\nc.m4s\n"
      "#EXT-X-GAP\n#EXTINF:3,\nd.m4s\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:1,\ne.m4s\n";
  static const struct {
    const char* head;
    const char* tail;
    const char* kind;
  } kinds[] = {
      {"#EXT-X-PLAYLIST-TYPE:VOD\n", "#EXT-X-ENDLIST\n", "kind: VOD"},
      {"", "#EXT-X-ENDLIST\n", "kind: VOD"},
      {"#EXT-X-PLAYLIST-TYPE:EVENT\n", "", "kind: EVENT"},
      {"#EXT-X-PLAYLIST-TYPE:EVENT\n", "#EXT-X-ENDLIST\n", "kind: EVENT, ended"},
      {"", "", "kind: live"},
  };
  for (const auto& k : kinds) {
    const MediaSummary s = SummarizeMedia(mustParse("#EXTM3U\n" + std::string(k.head) + body + k.tail));
    const std::vector<std::string> want = {
        k.kind,
        "segments: 5",
        "duration: 14.5 s",
        "target duration: 4 s",
        "media sequence: 7",
        "encryption: SAMPLE-AES, AES-128",
        "maps: 1",
        "discontinuities: 1",
        "gaps: 1",
        "program date-time: 2024-05-01T10:00:00.000Z to 2024-05-01T11:00:06.500Z",
    };
    EXPECT_EQ(SummaryLines(s), want) << k.kind;
  }
  const MediaSummary plain =
      SummarizeMedia(mustParse("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.25,\na.ts\n"));
  EXPECT_EQ(plain.kind, "live");
  EXPECT_TRUE(plain.methods.empty());
  EXPECT_EQ(SummaryLines(plain)[5], "encryption: none");
  EXPECT_EQ(SummaryLines(plain)[9], "program date-time: none");
}

}  // namespace
}  // namespace hlsfetch
