/*
 * Tests how times given as text become a choice of playlist segments. Playlists are built as text
 * and parsed, so sequence numbers, dates, keys and byte ranges reach the tests through the parser.
 * A window goes through ParseTimeWindow and then PickWindow, whose index range SliceToWindow cuts
 * out; a recording start goes through ParseRecordStart and then RecordStartIndex. Most tests walk
 * a table of cases and print the input text on failure, which tells the rows apart.
 */
#include "hls/window.h"

#include <gtest/gtest.h>

#include <string>

namespace hlsfetch {
namespace {

// A parse failure is recorded without ending the test, since gtest's ASSERT macros cannot be used
// in a function that returns a value. The caller then goes on with an empty playlist.
Playlist mustParse(const std::string& text) {
  auto pl = parsePlaylistText(text);
  EXPECT_TRUE(pl.has_value()) << pl.error().message();
  return pl.value_or(Playlist());
}

// `n` segments of `seconds` each, numbered from `sequence`, the first
// dated `date` when given.
std::string playlistOf(int n, double seconds, const char* date = nullptr, int sequence = 0,
                       bool ended = true) {
  // The target duration is written as a whole number, rounded up so that no segment exceeds it:
  // 2.5 + 0.999 = 3.499 gives 3, while 2 + 0.999 still gives 2.
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:" +
                     std::to_string(static_cast<int>(seconds + 0.999)) +
                     "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + "\n";
  // Written once, ahead of the first segment, so the dates of later segments have to come from
  // adding up durations.
  if (date != nullptr) text += std::string("#EXT-X-PROGRAM-DATE-TIME:") + date + "\n";
  for (int i = 0; i < n; ++i) {
    text += "#EXTINF:" + std::to_string(seconds) + ",\ns" + std::to_string(i) + ".ts\n";
  }
  // Without this tag the playlist counts as live, which the recording tests need.
  if (ended) text += "#EXT-X-ENDLIST\n";
  return text;
}

// The first field may run past 59 ("100:00" is 6000), but later ones need two digits below 60, so
// "1:60" and "1:2" are refused. A fraction may follow only the last field and needs digits on both
// sides of its point.
TEST(WindowTest, MediaTimes) {
  static const struct {
    const char* text;
    double want;  // < 0: refused
  } cases[] = {
      {"0", 0},         {"90", 90},           {"5400.5", 5400.5},    {"30:00", 1800},
      {"1:40:00", 6000}, {"01:40:00.250", 6000.25}, {"02:03.5", 123.5}, {"100:00", 6000},
      {"", -1},         {"1:60", -1},         {"1:2", -1},           {"1:02:03:04", -1},
      {"1.5:00", -1},   {"-5", -1},           {"5s", -1},            {"1::00", -1},
      {"1:00.", -1},    {".5", -1},           {"1e3", -1},           {"12:34:56.x", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseMediaTime(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_DOUBLE_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(WindowTest, Windows) {
  // Usable as a marker because neither a media time nor a date in these rows is negative.
  constexpr double kOpen = -1;
  static const struct {
    const char* text;
    bool ok;
    bool byDate;
    // Seconds for media times, milliseconds since the Unix epoch for dates. The dash between the
    // ends also occurs inside dates and zones: 20:00 at -05:00 is 01:00Z the next day, hence
    // 1799110800000.
    double from, to;  // kOpen for an open end
  } cases[] = {
      {"100-130", true, false, 100, 130},
      {"1:40:00-", true, false, 6000, kOpen},
      {"-30:00", true, false, kOpen, 1800},
      {"1:40:00-1:45:00.5", true, false, 6000, 6300.5},
      {"2027-01-04T20:00:00Z-2027-01-04T20:30:00Z", true, true, 1799092800000.0,
       1799094600000.0},
      {"2027-01-04T21:00:00+01:00-", true, true, 1799092800000.0, kOpen},
      {"-2027-01-04T20:30:00.5Z", true, true, kOpen, 1799094600500.0},
      {"2027-01-04T20:00:00-05:00-2027-01-05T01:30:00Z", true, true, 1799110800000.0,
       1799112600000.0},
      {"-", false, false, 0, 0},
      {"100", false, false, 0, 0},
      {"130-100", false, false, 0, 0},
      {"100-100", false, false, 0, 0},
      {"1-2-3", false, false, 0, 0},
      {"2027-01-04T20:00:00-", false, false, 0, 0},  // no zone
      {"2027-01-04T20:00:00Z-100", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseTimeWindow(c.text);
    // Stops the test on a mismatch, as the lines below dereference the result.
    ASSERT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : ": " + got.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(got->byDate, c.byDate) << c.text;
    EXPECT_EQ(got->from.has_value(), c.from != kOpen) << c.text;
    EXPECT_EQ(got->to.has_value(), c.to != kOpen) << c.text;
    // Both sides are checked so that a missing end, already reported above, is not dereferenced.
    if (got->from && c.from != kOpen) {
      EXPECT_DOUBLE_EQ(*got->from, c.from) << c.text;
    }
    if (got->to && c.to != kOpen) {
      EXPECT_DOUBLE_EQ(*got->to, c.to) << c.text;
    }
  }
}

// Which segments a window takes: those that overlap it, by media time or
// by date, and where in them the window lies.
TEST(WindowTest, Picks) {
  // Runs from 20:00:00Z to 20:20:00Z with one segment a second, so 20:01:40Z is both media second
  // 100 and segment 100.
  const Playlist vod = mustParse(playlistOf(1200, 1, "2027-01-04T20:00:00Z"));
  const Playlist halves = mustParse(playlistOf(10, 2.5));
  static const struct {
    const char* window;
    bool halves;  // the playlist of 2.5 s segments, else 1,200 of 1 s
    // Half-open: last is one past the final segment taken. With 2.5 s segments, "3-5" takes only
    // segment 1 (2.5 to 5), because touching the start of segment 2 is no overlap; "4.9-5.1" takes
    // both.
    size_t first, last;
    // Media seconds from the playlist's start, even for a window given by date, and held to the
    // playlist's length: "0-5000" ends at 1200.
    double cutFrom, cutTo;
  } cases[] = {
      {"100-130", false, 100, 130, 100, 130},
      {"100.5-130.2", false, 100, 131, 100.5, 130.2},
      {"-30", false, 0, 30, 0, 30},
      {"19:50-", false, 1190, 1200, 1190, 1200},
      {"0-5000", false, 0, 1200, 0, 1200},
      {"2027-01-04T20:01:40Z-2027-01-04T20:02:10Z", false, 100, 130, 100, 130},
      {"2027-01-04T21:01:40.5+01:00-2027-01-04T20:02:10Z", false, 100, 130, 100.5, 130},
      {"-2027-01-04T20:00:01Z", false, 0, 1, 0, 1},
      {"3-5", true, 1, 2, 3, 5},
      {"4.9-5.1", true, 1, 3, 4.9, 5.1},
      {"5-7.5", true, 2, 3, 5, 7.5},
  };
  for (const auto& c : cases) {
    auto w = ParseTimeWindow(c.window);
    ASSERT_TRUE(w.has_value()) << c.window;
    auto pick = PickWindow(c.halves ? halves : vod, *w);
    ASSERT_TRUE(pick.has_value()) << c.window << ": " << pick.error().message();
    EXPECT_EQ(pick->first, c.first) << c.window;
    EXPECT_EQ(pick->last, c.last) << c.window;
    EXPECT_NEAR(pick->cutFrom, c.cutFrom, 1e-6) << c.window;
    EXPECT_NEAR(pick->cutTo, c.cutTo, 1e-6) << c.window;
  }
  // Outside the playlist, or by date without dates: refused.
  for (const char* window : {"1200-1300", "2027-01-04T21:00:00Z-", "-2027-01-04T19:00:00Z"}) {
    auto w = ParseTimeWindow(window);
    // The text itself is valid, so the refusal has to come from PickWindow. Second 1200 is where
    // the playlist ends, so a window starting there overlaps nothing.
    ASSERT_TRUE(w.has_value()) << window;
    EXPECT_FALSE(PickWindow(vod, *w).has_value()) << window;
  }
  auto byDate = ParseTimeWindow("2027-01-04T20:00:00Z-");
  auto refused = PickWindow(halves, *byDate);
  ASSERT_FALSE(refused.has_value());
  // The message has to name the tag the playlist lacks.
  EXPECT_NE(refused.error().message().find("EXT-X-PROGRAM-DATE-TIME"), std::string::npos);
}

// Segments after the first date are dated by the durations since, or by
// a tag of their own.
TEST(WindowTest, SegmentDates) {
  const Playlist pl = mustParse(
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n"
      "#EXT-X-PROGRAM-DATE-TIME:2027-01-04T20:00:00Z\n#EXTINF:1.5,\nb.ts\n#EXTINF:2,\nc.ts\n"
      "#EXT-X-PROGRAM-DATE-TIME:2027-01-04T20:01:00.000+00:00\n#EXTINF:2,\nd.ts\n"
      "#EXT-X-ENDLIST\n");
  ASSERT_EQ(pl.segments.size(), 4u);
  // Dates are not worked out backwards: a segment ahead of the first tag stays undated.
  EXPECT_FALSE(pl.segments[0].date.has_value());
  EXPECT_EQ(pl.segments[1].date, 1799092800000);
  // 1.5 s after b.ts, the length of b.ts itself.
  EXPECT_EQ(pl.segments[2].date, 1799092801500);
  // Its own tag wins over the sum of durations, which would give 20:00:03.5.
  EXPECT_EQ(pl.segments[3].date, 1799092860000);
}

// A slice keeps what its first segment inherits from those left out: the
// key in force and a byte range's implied offset.
TEST(WindowTest, SliceKeepsKeyAndRanges) {
  const Playlist pl = mustParse(
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\nall.ts\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:200\nall.ts\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:300\nall.ts\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:400\nall.ts\n#EXT-X-ENDLIST\n");
  WindowPick pick;
  pick.first = 2;
  pick.last = 4;
  const Playlist slice = SliceToWindow(pl, pick);
  ASSERT_EQ(slice.segments.size(), 2u);
  // The playlist starts at 7 and two segments are dropped, so the slice starts at 9.
  EXPECT_EQ(slice.mediaSequence, 9u);
  EXPECT_EQ(slice.segments[0].sequenceNumber, 9u);
  ASSERT_TRUE(slice.segments[0].keyInfo);
  EXPECT_EQ(slice.segments[0].keyInfo->uri, "k.bin");
  // Only the slice's first segment is given the key; the next one inherits it as before.
  EXPECT_FALSE(slice.segments[1].keyInfo);
  // The ranges left out cover 100 + 200 bytes, so this one starts at 300, and the next at 300 +
  // 300 = 600.
  EXPECT_EQ(slice.segments[0].byteRange->offset, 300);
  EXPECT_EQ(slice.segments[1].byteRange->offset, 600);
}

TEST(WindowTest, RecordStarts) {
  // 10 segments of 2 s, target 2: the edge is 6 s from the end.
  const Playlist live = mustParse(playlistOf(10, 2, "2027-01-04T20:00:00Z", 50, false));
  static const struct {
    const char* from;
    bool ok;
    // An index into the listed segments, not a sequence number, so the starting number 50 plays no
    // part. The edge is at 20 - 6 = 14 s, segment 7; "2" goes two segments back to 5, and "100"
    // stops at 0. A date picks the segment that contains it, and one past the end gives 10, one
    // beyond the last.
    size_t want;
  } cases[] = {
      {"start", true, 0},
      {"edge", true, 7},
      {"0", true, 7},
      {"2", true, 5},
      {"100", true, 0},
      {"2027-01-04T20:00:05Z", true, 2},
      {"2027-01-04T20:00:04Z", true, 2},
      {"2027-01-04T19:00:00Z", true, 0},
      {"2027-01-04T21:00:00Z", true, 10},
      {"", false, 0},
      {"Edge", false, 0},
      {"-1", false, 0},
      {"2027-01-04T20:00:00", false, 0},
  };
  for (const auto& c : cases) {
    auto start = ParseRecordStart(c.from);
    ASSERT_EQ(start.has_value(), c.ok) << c.from;
    if (!c.ok) continue;
    auto at = RecordStartIndex(live, *start);
    ASSERT_TRUE(at.has_value()) << c.from << ": " << at.error().message();
    EXPECT_EQ(*at, c.want) << c.from;
  }
  // A window shorter than three target durations starts at its oldest.
  auto edge = ParseRecordStart("edge");
  // Two segments make 4 s, less than the 6 s the edge keeps from the end.
  EXPECT_EQ(RecordStartIndex(mustParse(playlistOf(2, 2, nullptr, 0, false)), *edge), 0u);
  auto date = ParseRecordStart("2027-01-04T20:00:00Z");
  // A start by date is valid text but cannot be placed in a playlist without dates.
  EXPECT_FALSE(RecordStartIndex(mustParse(playlistOf(3, 2, nullptr, 0, false)), *date));
}

}  // namespace
}  // namespace hlsfetch
