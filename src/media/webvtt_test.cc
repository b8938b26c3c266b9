#include "media/webvtt.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/string_sink.h"

namespace hlsfetch {
namespace {

using testing_support::StringSink;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Joins `segments`, each written in pieces of `piece` bytes; the document,
// or "error: <message>".
std::string Join(const std::vector<std::string>& segments, int64_t origin = 0,
                 size_t piece = 1 << 20, int64_t videoAt = 0) {
  StringSink sink;
  WebVttJoiner joiner(sink, origin, videoAt);
  for (const std::string& s : segments) {
    for (size_t at = 0; at < s.size(); at += piece) {
      WriteResult r = joiner.Write(Bytes(std::string_view(s).substr(at, piece)));
      if (r.err) return "error: " + r.err.message();
    }
    if (Error err = joiner.EndSegment()) return "error: " + err.message();
  }
  if (Error err = joiner.Finish()) return "error: " + err.message();
  return sink.text;
}

// Segments as a packager writes them: each with its header and map (the
// video's clock starts at 10 s), a cue that spans the boundary in both,
// identifiers, a note, a style block.
const std::vector<std::string> kSegments = {
    "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n"
    "STYLE\n::cue { color: yellow }\n\n"
    "NOTE made by hand\n\n"
    "1\n00:00.500 --> 00:01.500 align:start\nFirst line\n\n"
    "2\n00:01.800 --> 00:04.200\nAcross a boundary\n",
    "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:900000\n\n"
    "2\n00:01.800 --> 00:04.200\nAcross a boundary\n\n"
    "STYLE\n::cue { color: red }\n\n"
    "3\n00:04.500 --> 00:05.000\nTwo\nlines\n",
    // A packager that counts local time from each segment's start.
    "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:1440000,LOCAL:00:00:00.000\n\n"
    "00:00.000 --> 00:00.750\nLast\n",
};

TEST(WebVttJoinerTest, OneDocumentOnTheVideosClock) {
  const std::string want =
      "WEBVTT\n"
      "\nSTYLE\n::cue { color: yellow }\n"
      "\n00:00:10.500 --> 00:00:11.500 align:start\nFirst line\n"
      "\n00:00:11.800 --> 00:00:14.200\nAcross a boundary\n"
      "\n00:00:14.500 --> 00:00:15.000\nTwo\nlines\n"
      "\n00:00:16.000 --> 00:00:16.750\nLast\n";
  EXPECT_EQ(Join(kSegments), want);
  // Byte by byte, or with CR LF line ends, it is the same document.
  EXPECT_EQ(Join(kSegments, 0, 1), want);
  std::vector<std::string> crlf;
  for (std::string s : kSegments) {
    std::string t;
    for (char c : s) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
    crlf.push_back(t);
  }
  EXPECT_EQ(Join(crlf, 0, 7), want);
}

// The origin, the 33-bit clock's wrap and segments without a map.
TEST(WebVttJoinerTest, Times) {
  static const struct {
    const char* segment;
    int64_t origin;
    const char* want;
    int64_t videoAt = 0;
  } cases[] = {
      // Beside the video joined as it is: times from its first timestamp.
      {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n00:01.000 --> 00:02.000\nA\n",
       900000, "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n"},
      // A LOCAL time other than zero.
      {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:180000,LOCAL:00:00:10.000\n\n00:11.000 --> 00:12.000\nA\n",
       0, "WEBVTT\n\n00:00:03.000 --> 00:00:04.000\nA\n"},
      // The clock wrapped between the video's start and the segment.
      {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:90000,LOCAL:00:00:00.000\n\n00:00.000 --> 00:01.000\nA\n",
       (int64_t{1} << 33) - 90000, "WEBVTT\n\n00:00:02.000 --> 00:00:03.000\nA\n"},
      // No map: the cues count from the origin, whatever it is.
      {"WEBVTT\n\n01:00:00.000 --> 01:00:01.000\nA\n", 0,
       "WEBVTT\n\n01:00:00.000 --> 01:00:01.000\nA\n"},
      {"WEBVTT\n\n00:01.000 --> 00:02.000\nA\n", 900000,
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n"},
      // A map that does not parse counts as none.
      {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:x\n\n00:01.000 --> 00:02.000\nA\n", 900000,
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n"},
      // Before the origin: cut to 0, or left out when it ends there.
      {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n00:00.500 --> 00:02.000\nA\n\n"
       "00:00.100 --> 00:01.000\nB\n",
       90000, "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nA\n"},
      // Beside a file whose video starts 2 s in, mapped or not.
      {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n00:01.000 --> 00:02.000\nA\n",
       900000, "WEBVTT\n\n00:00:03.000 --> 00:00:04.000\nA\n", 180000},
      {"WEBVTT\n\n00:01.000 --> 00:02.000\nA\n", 900000,
       "WEBVTT\n\n00:00:03.000 --> 00:00:04.000\nA\n", 180000},
      // A timing line that is no timing: the block is no cue.
      {"WEBVTT\n\n00:00.5 --> 00:02.000\nA\n", 0, "WEBVTT\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join({c.segment}, c.origin, 1 << 20, c.videoAt), c.want) << c.segment;
  }
}

// A cue carried by every segment it spans is written once, however many
// segments carry it, whatever settings each writes it with; cues that
// differ in time or text are cues of their own.
TEST(WebVttJoinerTest, ACueSpanningSegmentsIsWrittenOnce) {
  const std::string head = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n";
  const std::vector<std::string> segments = {
      head + "00:00.500 --> 00:01.000\nA\n\n00:01.000 --> 00:05.000\nLong\n",
      head + "00:01.000 --> 00:05.000 align:start\nLong\n\n00:02.500 --> 00:03.000\nB\n\n"
             "00:02.500 --> 00:03.000\nB again\n",
      head + "c1\n00:01.000 --> 00:05.000\nLong\n\n00:01.000 --> 00:05.100\nLong\n\n"
             "00:04.500 --> 00:05.500\nC\n",
  };
  EXPECT_EQ(Join(segments),
            "WEBVTT\n"
            "\n00:00:00.500 --> 00:00:01.000\nA\n"
            "\n00:00:01.000 --> 00:00:05.000\nLong\n"
            "\n00:00:02.500 --> 00:00:03.000\nB\n"
            "\n00:00:02.500 --> 00:00:03.000\nB again\n"
            "\n00:00:01.000 --> 00:00:05.100\nLong\n"
            "\n00:00:04.500 --> 00:00:05.500\nC\n");
}

// A segment of 200k cues is joined in about the time it takes to read
// (the bound only tells a hang: comparing each cue with every earlier one
// took most of a minute).
TEST(WebVttJoinerTest, ManyCuesInLinearTime) {
  constexpr int kCues = 200000;
  std::string segment = "WEBVTT\n";
  for (int i = 0; i < kCues; ++i) {
    segment += "\n" + FormatVttTime(i * 0.1) + " --> " + FormatVttTime(i * 0.1 + 0.25) +
               "\nline " + std::to_string(i) + "\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string joined = Join({segment});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(joined, segment);
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(WebVttJoinerTest, Failures) {
  EXPECT_EQ(Join({kSegments[0], "<tt>not vtt</tt>"}), "error: subtitles: segment 2 is not WebVTT");
  EXPECT_EQ(Join({kSegments[0], ""}), "error: subtitles: segment 2 is not WebVTT");
  EXPECT_EQ(Join({"WEBVTTX\n"}), "error: subtitles: segment 1 is not WebVTT");
  EXPECT_EQ(Join({"WEBVTT\n\n" + std::string(2 << 20, 'x')}),
            "error: subtitles: segment 1: block longer than 1 MiB");
  EXPECT_EQ(Join({}), "WEBVTT\n");

  StringSink sink;
  sink.fail = true;
  WebVttJoiner joiner(sink);
  WriteResult r = joiner.Write(Bytes(kSegments[0]));
  EXPECT_EQ(r.err.message(), "disk full");
  EXPECT_EQ(joiner.Finish().message(), "disk full");
}

TEST(WebVttJoinerTest, TimeTexts) {
  static const struct {
    const char* text;
    double seconds;
  } cases[] = {
      {"00:01.500", 1.5},     {"01:02:03.004", 3723.004}, {"100:00:00.000", 360000},
      {"00:60.000", -1},      {"1:00.000", -1},            {"00:00.5", -1},
      {"00:00:00,000", -1},   {"", -1},                    {"aa:bb.ccc", -1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ParseVttTime(c.text), c.seconds) << c.text;
  EXPECT_EQ(FormatVttTime(3723.0046), "01:02:03.005");
  EXPECT_EQ(FormatVttTime(-2), "00:00:00.000");
}

}  // namespace
}  // namespace hlsfetch
