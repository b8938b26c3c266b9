/*
 * Feeds short playlist texts to the parser and compares which segments come back flagged as ads,
 * written as one character per segment. The test never calls the marking function itself: the
 * flags are already set on the parsed playlist, so a case covers the reading of the tags as well
 * as the marking. Bodies are put together from runs of ten-second segments with the tags under
 * test between them, so a tag's place in the text decides which segment it precedes.
 */
#include "hls/adbreak.h"

#include <gtest/gtest.h>

#include <string>

namespace hlsfetch {
namespace {

// The ad flags of a parsed playlist's segments: "A" inside a break, "." not.
std::string Flags(const std::string& body) {
  // The body must end with a newline, or the end tag would be glued to its last line.
  auto pl = parsePlaylistText("#EXTM3U\n#EXT-X-TARGETDURATION:10\n" + body + "#EXT-X-ENDLIST\n");
  // A parse failure becomes text that no expected string of "A" and "." can equal, so the case
  // fails and shows the parser's message.
  if (!pl) return "error: " + pl.error().message();
  std::string out;
  for (const SegmentEntry& seg : pl->segments) out += seg.ad ? 'A' : '.';
  return out;
}

// Names restart at 0 on each call, so a body built from several calls repeats its URIs; this does
// no harm, as breaks are found by position and date.
std::string Segs(int n, const char* name = "s") {
  std::string out;
  for (int i = 0; i < n; ++i) out += "#EXTINF:10,\n" + std::string(name) + std::to_string(i) + ".ts\n";
  return out;
}

// Dates the segment after it; later ones follow in steps of 10 s. A range from 06:00:10 lasting 20
// s thus covers the segments at :10 and :20, while the one at :30 starts at its end and stays out.
const char* const kDate0 = "#EXT-X-PROGRAM-DATE-TIME:2027-01-04T06:00:00.000Z\n";

// For cues without dates the durations are counted down: DURATION=20 leaves 10 after one segment
// and 0 after the second, which closes the break.
TEST(AdBreakTest, MarkedSegments) {
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"no tags", Segs(3), "..."},
      {"cue out up to cue in", Segs(1) + "#EXT-X-CUE-OUT:30\n" + Segs(2) + "#EXT-X-CUE-IN\n" + Segs(2),
       ".AA.."},
      // The CUE-IN, not the announced length, ends it.
      {"cue in later than the duration",
       Segs(1) + "#EXT-X-CUE-OUT:DURATION=10\n" + Segs(3) + "#EXT-X-CUE-IN\n" + Segs(1), ".AAA."},
      {"duration without cue in", Segs(1) + "#EXT-X-CUE-OUT:DURATION=20\n" + Segs(4), ".AA.."},
      {"quoted duration", "#EXT-X-CUE-OUT:DURATION=\"10\"\n" + Segs(3), "A.."},
      {"no duration, no cue in: to the end", Segs(1) + "#EXT-X-CUE-OUT\n" + Segs(2), ".AA"},
      {"cue out cont marks its segment",
       "#EXT-X-CUE-OUT-CONT:ElapsedTime=10,Duration=30\n" + Segs(1) +
           "#EXT-X-CUE-OUT-CONT:ElapsedTime=20,Duration=30\n" + Segs(1) + "#EXT-X-CUE-IN\n" + Segs(1),
       "AA."},
      {"date range with duration",
       std::string(kDate0) + Segs(1) +
           "#EXT-X-DATERANGE:ID=\"a\",START-DATE=\"2027-01-04T06:00:10.000Z\",DURATION=20,"
           "SCTE35-OUT=0xFC30\n" + Segs(4),
       ".AA.."},
      {"planned duration, tag far from the segments",
       "#EXT-X-DATERANGE:ID=\"a\",START-DATE=\"2027-01-04T06:00:20.000Z\",PLANNED-DURATION=10,"
       "SCTE35-OUT=0xFC30\n" + std::string(kDate0) + Segs(4),
       "..A."},
      {"out closed by an in range",
       std::string(kDate0) + Segs(1) +
           "#EXT-X-DATERANGE:ID=\"a\",START-DATE=\"2027-01-04T06:00:10.000Z\",SCTE35-OUT=0xFC\n" +
           Segs(2) +
           "#EXT-X-DATERANGE:ID=\"a\",START-DATE=\"2027-01-04T06:00:30.000Z\",SCTE35-IN=0xFC\n" +
           Segs(2),
       ".AA.."},
      {"end date, zone offset",
       std::string(kDate0) + Segs(1) +
           "#EXT-X-DATERANGE:ID=\"a\",START-DATE=\"2027-01-04T07:00:10+01:00\","
           "END-DATE=\"2027-01-04T07:00:20+01:00\",SCTE35-OUT=0xFC\n" + Segs(3),
       ".A.."},
      {"interstitial", std::string(kDate0) + Segs(1) +
                           "#EXT-X-DATERANGE:ID=\"i\",CLASS=\"com.apple.hls.interstitial\","
                           "START-DATE=\"2027-01-04T06:00:10.000Z\",DURATION=10,"
                           "X-ASSET-URI=\"ad.m3u8\"\n" + Segs(2),
       ".A."},
      {"cue attribute", std::string(kDate0) + Segs(1) +
                            "#EXT-X-DATERANGE:ID=\"i\",CUE=\"ONCE\","
                            "START-DATE=\"2027-01-04T06:00:10.000Z\",DURATION=10\n" + Segs(2),
       ".A."},
      {"interstitial at a point covers nothing",
       std::string(kDate0) + "#EXT-X-DATERANGE:ID=\"i\",CLASS=\"com.apple.hls.interstitial\","
                             "START-DATE=\"2027-01-04T06:00:10.000Z\"\n" + Segs(2),
       ".."},
      {"other date ranges are no breaks",
       std::string(kDate0) + "#EXT-X-DATERANGE:ID=\"x\",CLASS=\"com.example\","
                             "START-DATE=\"2027-01-04T06:00:00.000Z\",DURATION=20\n" + Segs(2),
       ".."},
      {"without dates a range marks nothing",
       "#EXT-X-DATERANGE:ID=\"a\",START-DATE=\"2027-01-04T06:00:00.000Z\",DURATION=20,"
       "SCTE35-OUT=0xFC\n" + Segs(2),
       ".."},
  };
  // A mismatch does not end the loop, so one run reports all failing cases by name.
  for (const auto& c : cases) EXPECT_EQ(Flags(c.body), c.want) << c.name;
}

}  // namespace
}  // namespace hlsfetch
