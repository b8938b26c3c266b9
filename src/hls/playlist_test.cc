/*
 * Runs literal playlist texts and data files through parsePlaylistText and parsePlaylist and
 * compares the outcome, down to the exact wording of errors. Tests with many inputs walk a table
 * of rows, each pairing an input with its result; the others build one longer playlist and check
 * its fields. mustParse serves texts that have to parse, parseDataFile reads a file through the
 * Source interface, and a fake source stands in for a connection that breaks. ASSERT comes before
 * code that would be undefined if the check failed, such as indexing segments or asking a
 * successful result for its error. The tests share no state and can run in any order.
 */
#include "hls/playlist.h"

#include <map>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"

namespace hlsfetch {
namespace {

// Parses `text` and expects success.
Playlist mustParse(std::string_view text) {
  // No DefineContext is given, so a text passed here has no URL and no master playlist to take
  // variables from.
  auto pl = parsePlaylistText(text);
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so does
  // not compile in a function that returns a Playlist. The conditional keeps error() from being
  // called on a successful result, which is undefined behaviour.
  EXPECT_TRUE(pl.has_value()) << text << "\n-> " << (pl ? "" : pl.error().message());
  // After a failed parse the caller gets an empty Playlist and carries on. A caller that indexes
  // the segments therefore has to assert their number first.
  return pl ? std::move(*pl) : Playlist();
}

// Gathers the URIs in playlist order, so that one comparison covers number, order and text, and a
// mismatch prints the whole list. An empty playlist gives an empty list.
std::vector<std::string> uris(const Playlist& pl) {
  std::vector<std::string> out;
  for (const auto& s : pl.segments) out.push_back(s.uri);
  return out;
}

// The counterpart of uris for the numbers. It copies what the parser stored in each segment
// instead of counting from mediaSequence, so a wrong step or a missed wraparound shows.
std::vector<uint64_t> sequenceNumbers(const Playlist& pl) {
  std::vector<uint64_t> out;
  for (const auto& s : pl.segments) out.push_back(s.sequenceNumber);
  return out;
}

// Inputs that must be refused, each with its full message. Because the text is compared whole,
// rewording a parser error means changing the rows here, and also those in Corpus and PeersCorpus
// that quote it.
TEST(PlaylistTest, Errors) {
  static const struct {
    // Many rows differ from a valid playlist in one place, so that the message can only come from
    // there. Some hold two faults on purpose to fix the order: "#EXTINF:10" without #EXTM3U
    // reports the EXTINF line, because a missing header is only judged after the last line, while
    // a failing line ends parsing at once.
    const char* text;
    // Number errors come in two kinds. Text that is not of the expected form is "invalid syntax":
    // a sign, an exponent or a leading space in an EXTINF duration is refused. Digits that do not
    // fit are "value out of range": 9223372036854775808 is one more than int64_t holds,
    // 18446744073709551616 one more than uint64_t, and 99999999999 is too large for the 32-bit int
    // of the version.
    const char* err;
  } cases[] = {
      {"", "#EXTM3U absent"},
      {"#EXTINF:10,\na.ts\n", "#EXTM3U absent"},
      {"#EXTM3U x\n#EXTINF:10,\na.ts\n", "#EXTM3U absent"},
      {"<html><body>404 Not Found</body></html>\n", "#EXTM3U absent"},
      // A failing line is reported before the missing header.
      {"#EXTINF:10\na.ts\n", "could not parse: \"#EXTINF:10\""},
      {"#EXTM3U\n", "Can't detect playlist type"},
      {"#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-START:TIME-OFFSET=1\n",
       "Can't detect playlist type"},
      {"#EXTM3U\n#EXTINF:10\na.ts\n", "could not parse: \"#EXTINF:10\""},
      {"#EXTM3U\n  #EXTINF:10\t\r\na.ts\n", "could not parse: \"#EXTINF:10\""},
      {"#EXTM3U\n#EXTINF\na.ts\n", "could not parse: \"#EXTINF\""},
      {"#EXTM3U\n#EXTINF:;asl)00,\na.ts\n",
       "Duration parsing error: parsing \";asl)00\": invalid syntax"},
      {"#EXTM3U\n#EXTINF:,\na.ts\n", "Duration parsing error: parsing \"\": invalid syntax"},
      {"#EXTM3U\n#EXTINF:-1,\na.ts\n", "Duration parsing error: parsing \"-1\": invalid syntax"},
      {"#EXTM3U\n#EXTINF:1e3,\na.ts\n", "Duration parsing error: parsing \"1e3\": invalid syntax"},
      {"#EXTM3U\n#EXTINF:NaN,\na.ts\n", "Duration parsing error: parsing \"NaN\": invalid syntax"},
      {"#EXTM3U\n#EXTINF:1.2.3,\na.ts\n",
       "Duration parsing error: parsing \"1.2.3\": invalid syntax"},
      {"#EXTM3U\n#EXTINF: 10,\na.ts\n", "Duration parsing error: parsing \" 10\": invalid syntax"},
      {"#EXTM3U\n#EXTINF:10,\n#EXT-X-BYTERANGE:x@0\na.ts\n",
       "Byterange sub-range length value parsing error: parsing \"x\": invalid syntax"},
      {"#EXTM3U\n#EXTINF:10,\n#EXT-X-BYTERANGE:\na.ts\n",
       "Byterange sub-range length value parsing error: parsing \"\": invalid syntax"},
      {"#EXTM3U\n#EXTINF:10,\n#EXT-X-BYTERANGE:-5\na.ts\n",
       "Byterange sub-range length value parsing error: parsing \"-5\": invalid syntax"},
      {"#EXTM3U\n#EXTINF:10,\n#EXT-X-BYTERANGE:10@\na.ts\n",
       "Byterange sub-range offset value parsing error: parsing \"\": invalid syntax"},
      {"#EXTM3U\n#EXTINF:10,\n#EXT-X-BYTERANGE:10@1x\na.ts\n",
       "Byterange sub-range offset value parsing error: parsing \"1x\": invalid syntax"},
      {"#EXTM3U\n#EXTINF:10,\n#EXT-X-BYTERANGE:10@9223372036854775808\na.ts\n",
       "Byterange sub-range offset value parsing error: parsing \"9223372036854775808\": value "
       "out of range"},
      {"#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"x@0\"\n",
       "Byterange sub-range length value parsing error: parsing \"x\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-MAP:BYTERANGE=\"10@0\"\n", "EXT-X-MAP: missing URI"},
      {"#EXTM3U\n#EXT-X-START:TIME-OFFSET=abc\n",
       "Invalid TIME-OFFSET: abc: parsing \"abc\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-START:TIME-OFFSET=\n",
       "Invalid TIME-OFFSET: : parsing \"\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-START:TIME-OFFSET=1,PRECISE=yes\n", "value must be YES or NO"},
      {"#EXTM3U\n#EXT-X-START:PRECISE=\n", "value must be YES or NO"},
      // Segment tags pending at a URI line while no segment exists.
      {"#EXTM3U\n#EXT-X-BYTERANGE:10@0\na.ts\n", "playlist is empty"},
      {"#EXTM3U\n#EXT-X-DISCONTINUITY\na.ts\n", "playlist is empty"},
      {"#EXTM3U\n#EXT-X-CUE-OUT:30\na.ts\n", "playlist is empty"},
      {"#EXTM3U\n#EXT-SCTE35:CUE=\"x\"\na.ts\n", "playlist is empty"},
      // Numbers and dates of other tags.
      {"#EXTM3U\n#EXT-X-VERSION:NaN\n", "EXT-X-VERSION: parsing \"NaN\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-VERSION:3.0\n", "EXT-X-VERSION: parsing \"3.0\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-VERSION:99999999999\n",
       "EXT-X-VERSION: parsing \"99999999999\": value out of range"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:NaN\n",
       "EXT-X-TARGETDURATION: parsing \"NaN\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:-10\n",
       "EXT-X-TARGETDURATION: parsing \"-10\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:\n", "EXT-X-MEDIA-SEQUENCE: parsing \"\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-11\n",
       "EXT-X-MEDIA-SEQUENCE: parsing \"-11\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:+1\n",
       "EXT-X-MEDIA-SEQUENCE: parsing \"+1\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551616\n",
       "EXT-X-MEDIA-SEQUENCE: parsing \"18446744073709551616\": value out of range"},
      {"#EXTM3U\n#EXT-X-DISCONTINUITY-SEQUENCE:x\n",
       "EXT-X-DISCONTINUITY-SEQUENCE: parsing \"x\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:yesterday\n",
       "EXT-X-PROGRAM-DATE-TIME: parsing time \"yesterday\": not an ISO 8601 date and time"},
      {"#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:2019-02-30T00:00:00Z\n",
       "EXT-X-PROGRAM-DATE-TIME: parsing time \"2019-02-30T00:00:00Z\": not an ISO 8601 date and "
       "time"},
      {"#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:2019-02-14T02:13:36\n",
       "EXT-X-PROGRAM-DATE-TIME: parsing time \"2019-02-14T02:13:36\": not an ISO 8601 date and "
       "time"},
      {"#EXTM3U\n#EXT-X-DATERANGE:ID=\"a\",START-DATE=\"2019-13-01T00:00:00Z\"\n",
       "EXT-X-DATERANGE START-DATE: parsing time \"2019-13-01T00:00:00Z\": not an ISO 8601 date "
       "and time"},
      {"#EXTM3U\n#EXT-X-PLAYLIST-TYPE:STRING\n",
       "EXT-X-PLAYLIST-TYPE: \"STRING\" is neither VOD nor EVENT"},
      // Not a whole playlist.
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-SKIP:SKIPPED-SEGMENTS=3\n#EXTINF:4,\na.ts\n",
       "EXT-X-SKIP: a delta update lacks the segments it skips"},
      {"#EXTM3U\n#EXTINF:4,\na.ts\nb.ts\n#EXTINF:4,\nc.ts\nd.ts\n",
       "segment URI without EXTINF: \"b.ts\""},
      // The first failing line ends parsing.
      {"#EXTM3U\n#EXT-X-VERSION:x\n#EXTINF:10\n", "EXT-X-VERSION: parsing \"x\": invalid syntax"},
      // Master playlists: the attributes a variant is chosen by, and URIs.
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1.5e6\nv.m3u8\n",
       "EXT-X-STREAM-INF BANDWIDTH: parsing \"1.5e6\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640\nv.m3u8\n",
       "EXT-X-STREAM-INF RESOLUTION: parsing \"640\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x-360\nv.m3u8\n",
       "EXT-X-STREAM-INF RESOLUTION: parsing \"-360\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,FRAME-RATE=fast\nv.m3u8\n",
       "EXT-X-STREAM-INF FRAME-RATE: parsing \"fast\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=x,URI=\"i.m3u8\"\n",
       "EXT-X-I-FRAME-STREAM-INF BANDWIDTH: parsing \"x\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1\n", "EXT-X-I-FRAME-STREAM-INF: missing URI"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\n",
       "EXT-X-STREAM-INF without a URI line"},
      // A URI taken for a variant is no segment of a media playlist.
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:4,\na.ts\n",
       "segment URI without EXTINF: \"v.m3u8\""},
  };
  // The first text that parses by mistake ends the test, leaving the later rows unchecked; a wrong
  // message only marks its own row and the loop goes on.
  for (const auto& c : cases) {
    auto pl = parsePlaylistText(c.text);
    // Must be fatal: the next line calls error(), which is undefined when the result holds a
    // playlist.
    ASSERT_FALSE(pl.has_value()) << c.text;
    EXPECT_EQ(pl.error().message(), c.err) << c.text;
  }
}

// Shows which tags tell the kind and that a later one overrides an earlier one. For example,
// EXT-X-MEDIA makes the playlist a master, and an EXT-X-VERSION line after it turns it back into a
// media playlist; with EXT-X-VERSION first and EXT-X-STREAM-INF after it, the result is a master.
TEST(PlaylistTest, Kind) {
  static const struct {
    const char* text;
    // A row needs no segment to be a media playlist: a lone EXT-X-ENDLIST or EXT-X-KEY line is
    // enough.
    PlaylistKind kind;
  } cases[] = {
      {"#EXTM3U\n#EXTINF:1,\na.ts\n", PlaylistKind::kMedia},
      {"#EXTM3U\n#EXT-X-VERSION:3\n", PlaylistKind::kMedia},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:3\n", PlaylistKind::kMedia},
      {"#EXTM3U\n#EXT-X-ENDLIST\n", PlaylistKind::kMedia},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n", PlaylistKind::kMedia},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000\nlow/index.m3u8\n", PlaylistKind::kMaster},
      {"#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"i.m3u8\"\n", PlaylistKind::kMaster},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"en.m3u8\"\n",
       PlaylistKind::kMaster},
      // The last line that tells the kind wins; lines that tell nothing do
      // not count.
      {"#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"
       "#EXT-X-INDEPENDENT-SEGMENTS\n",
       PlaylistKind::kMaster},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a.m3u8\"\n#EXT-X-VERSION:4\n", PlaylistKind::kMedia},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO\n#EXTINF:1,\na.ts\n", PlaylistKind::kMedia},
      // The header need not come first.
      {"#EXT-X-VERSION:3\n#EXTM3U\n", PlaylistKind::kMedia},
  };
  for (const auto& c : cases) {
    auto pl = parsePlaylistText(c.text);
    // On failure the message prints the parser's error; gtest evaluates the streamed part only
    // then, so error() is not called on a success.
    ASSERT_TRUE(pl.has_value()) << c.text << "\n-> " << pl.error().message();
    EXPECT_EQ(pl->kind, c.kind) << c.text;
  }
  // A master playlist carries no segments.
  EXPECT_TRUE(mustParse("#EXTM3U\n#EXTINF:1,\na.ts\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n")
                  .segments.empty());
}

// Reads a master playlist with CR LF line ends and checks every variant and rendition whole. It
// also covers what may stand between EXT-X-STREAM-INF and its URI: a comment after the first
// variant's URI, and an empty line between the second tag and its URI, which must not use up the
// pending tag.
TEST(PlaylistTest, MasterVariantsAndRenditions) {
  Playlist pl = mustParse(
      "#EXTM3U\r\n"
      "#EXT-X-VERSION:6\r\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English\",LANGUAGE=\"en\","
      "DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"6\",URI=\"audio/en.m3u8\"\r\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Muxed\",DEFAULT=NO\r\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"Deutsch\",LANGUAGE=\"de\","
      "CHARACTERISTICS=\"public.easy-to-read\",URI=\"subs/de.m3u8\"\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,RESOLUTION=640x360,"
      "CODECS=\"avc1.4d401e,mp4a.40.2\",FRAME-RATE=29.970,AUDIO=\"aac\",SUBTITLES=\"s\","
      "VIDEO-RANGE=PQ\r\n"
      "  low/index.m3u8?t=1 \r\n"
      "# a comment between a tag and its URI\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2560000\r\n"
      "\r\n"
      "https://cdn.example/high.m3u8\r\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=86000,RESOLUTION=640x360,CODECS=\"avc1.4d401e\","
      "URI=\"low/iframes.m3u8\"\r\n");
  EXPECT_EQ(pl.kind, PlaylistKind::kMaster);
  EXPECT_TRUE(pl.segments.empty());
  // The values go by position, in the order VariantEntry declares its fields: URI, bandwidth,
  // width, height, codecs, frame rate, audio group, I-frame flag, subtitle group, video range,
  // average bandwidth. A field inserted in the middle of the struct would shift them. Fields left
  // out at the end take their defaults, so the second row also expects no subtitles and an average
  // bandwidth of 0.
  const std::vector<VariantEntry> wantVariants = {
      {"low/index.m3u8?t=1", 1280000, 640, 360, "avc1.4d401e,mp4a.40.2", 29.97, "aac", false,
       "s", "PQ", 1000000},
      {"https://cdn.example/high.m3u8", 2560000, 0, 0, "", 0, "", false},
      {"low/iframes.m3u8", 86000, 640, 360, "avc1.4d401e", 0, "", true},
  };
  // VariantEntry compares its frame rate exactly, so 29.970 in the text has to read as the very
  // double that the literal 29.97 gives. The I-frame variant comes last because it stands last in
  // the text; it shares the list with the ordinary ones.
  EXPECT_EQ(pl.variants, wantVariants);
  // Also by position: type, group, name, language, URI, default flag, channels, autoselect flag,
  // characteristics. The "Muxed" row has an empty URI because its tag has none, which is accepted
  // here, unlike an I-frame variant without one.
  const std::vector<RenditionEntry> wantRenditions = {
      {"AUDIO", "aac", "English", "en", "audio/en.m3u8", true, "6", true},
      {"AUDIO", "aac", "Muxed", "", "", false},
      {"SUBTITLES", "s", "Deutsch", "de", "subs/de.m3u8", false, "", false, "public.easy-to-read"},
  };
  EXPECT_EQ(pl.renditions, wantRenditions);

  // A media playlist keeps none of a master's entries.
  Playlist media = mustParse(
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"a.m3u8\"\n#EXTINF:1,\na.ts\n");
  // EXT-X-MEDIA first makes this a master; the EXTINF after it settles on media. The rendition was
  // read by then, so the checks below show that it is dropped at the end and not merely skipped.
  EXPECT_EQ(media.kind, PlaylistKind::kMedia);
  EXPECT_TRUE(media.renditions.empty());
  EXPECT_TRUE(media.variants.empty());
}

// One media playlist that mixes harmless irregularities: an empty first line, spaces around a URI,
// an unknown tag, repeated tags, and a last line without a line end. Each must leave the segments
// around it as they are.
TEST(PlaylistTest, SegmentsAndSequenceNumbers) {
  Playlist pl = mustParse(
      "\r\n#EXTM3U\r\n"
      "#EXT-X-VERSION:3\r\n"
      "#EXT-X-TARGETDURATION:10\r\n"
      "# a comment, not a tag\r\n"
      "#EXT-X-MEDIA-SEQUENCE:0\r\n"
      "#EXT-X-MEDIA-SEQUENCE:7794\r\n"
      "#EXT-UNKNOWN-TAG:whatever\r\n"
      "   \r\n"
      "#EXTINF:2.833,first title\r\n"
      "  http://media.example.com/a.ts \t\r\n"
      "#EXTINF:15,\r\n"
      "#EXT-X-DISCONTINUITY\r\n"
      "#EXT-X-PROGRAM-DATE-TIME:2016-06-22T09:20:16.166-04:00\r\n"
      "b.ts\r\n"
      // A later media sequence tag does not renumber anything.
      "#EXT-X-MEDIA-SEQUENCE:1\r\n"
      "#EXTINF:22,\r\n"
      "#EXTINF:5.,x,y\r\n"
      "c.ts\r\n"
      "#EXT-X-ENDLIST\r\n"
      "#EXTINF:.5,\r\n"
      "d.ts");
  // The EXTINF, EXT-X-VERSION and other media tags agree on the kind; the comment line and the
  // unknown tag have no say in it.
  EXPECT_EQ(pl.kind, PlaylistKind::kMedia);
  // The spaces and the tab around the first URI are gone. d.ts is listed although it follows
  // EXT-X-ENDLIST: that tag sets endList but does not stop the reading.
  EXPECT_EQ(uris(pl),
            (std::vector<std::string>{"http://media.example.com/a.ts", "b.ts", "c.ts", "d.ts"}));
  // Of the two EXT-X-MEDIA-SEQUENCE tags before the first segment the later one, 7794, counts, and
  // the numbers rise by one from there. The third tag, with value 1, stands after two segments and
  // changes nothing.
  EXPECT_EQ(sequenceNumbers(pl), (std::vector<uint64_t>{7794, 7795, 7796, 7797}));
  // Has to stay the number of the first segment, not become the 1 of the last tag, or it would no
  // longer agree with segments[0].sequenceNumber.
  EXPECT_EQ(pl.mediaSequence, 7794u);
  EXPECT_EQ(pl.version, 3);
  EXPECT_EQ(pl.targetDuration, 10);
  EXPECT_TRUE(pl.endList);
  // Fatal, because the checks below index up to segment 3.
  ASSERT_EQ(pl.segments.size(), 4u);
  // The title after the comma is not part of the duration. The comparison is exact, as both sides
  // are the nearest double to 2.833.
  EXPECT_EQ(pl.segments[0].duration, 2.833);
  EXPECT_FALSE(pl.segments[0].discontinuity);
  // The tag stands between EXTINF and the URI, so a segment's tags are gathered until its URI
  // line, not only before its EXTINF.
  EXPECT_TRUE(pl.segments[1].discontinuity);
  // The mark is used up by b.ts and does not carry over to the next segment.
  EXPECT_FALSE(pl.segments[2].discontinuity);
  // Two EXTINF tags precede c.ts, 22 and then "5.": the later one wins, and a number may end in
  // its point. The second comma of "5.,x,y" belongs to the title.
  EXPECT_EQ(pl.segments[2].duration, 5);
  // A duration may also start with the point: ".5" is half a second.
  EXPECT_EQ(pl.segments[3].duration, 0.5);

  // Without a media sequence tag the numbers start at 0; they wrap around
  // past the largest value.
  EXPECT_EQ(sequenceNumbers(mustParse("#EXTM3U\n#EXTINF:1,\na\n#EXTINF:1,\nb\n")),
            (std::vector<uint64_t>{0, 1}));
  // 18446744073709551615 is the largest uint64_t, so the second segment's number wraps to 0.
  // Unsigned arithmetic makes this well defined; code that compares sequence numbers cannot take
  // them to be always rising.
  EXPECT_EQ(sequenceNumbers(mustParse("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n"
                                      "#EXTINF:1,\na\n#EXTINF:1,\nb\n")),
            (std::vector<uint64_t>{18446744073709551615u, 0}));
}

// Follows key tags to the segments they are stored on. A record sits only on the first segment
// after its tag, so b.ts has none even though no METHOD=NONE came between; a consumer has to carry
// the last record forward itself.
TEST(PlaylistTest, Keys) {
  Playlist pl = mustParse(
      "#EXTM3U\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://k.example.com/"
      "key?a=1,b=2\",IV=0x00000000000000000000014BB69D61E4\n"
      "#EXTINF:1,\na.ts\n"
      "#EXTINF:1,\nb.ts\n"
      // Of several tags before one segment the last counts.
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
      "#EXTINF:1,\n"
      "#EXT-X-KEY:METHOD=AES-128, URI = \" k2 \" ,IV=0x1\n"
      "c.ts\n"
      // Whatever the method; a missing attribute is empty.
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXTINF:1,\nd.ts\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
      "#EXTINF:1,\ne.ts\n"
      // A tag before no segment comes to nothing.
      "#EXT-X-KEY:METHOD=AES-128,URI=\"unused\"\n");
  // Fatal, since the loop indexes by the size of want. The count also shows that the key tag after
  // the last URI makes no segment.
  ASSERT_EQ(pl.segments.size(), 5u);
  // nullopt and a METHOD=NONE record are different results: the first means that no tag stood
  // before the segment, the second that a tag said NONE. The record of c.ts also shows the
  // trimming: URI = " k2 " becomes k2, the spaces inside and outside the quotes both removed.
  // KEYFORMAT has no place in KeyEntry and is dropped without an error.
  std::vector<std::optional<KeyEntry>> want = {
      KeyEntry{"AES-128", "https://k.example.com/key?a=1,b=2",
               "0x00000000000000000000014BB69D61E4"},
      std::nullopt,
      KeyEntry{"AES-128", "k2", "0x1"},
      KeyEntry{"NONE", "", ""},
      KeyEntry{"SAMPLE-AES", "skd://x", ""},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    // Uses KeyRef's comparison with an optional: nullopt matches only an empty KeyRef, and a
    // record matches by its contents, not by its pointer.
    EXPECT_EQ(pl.segments[i].keyInfo, want[i]) << "segment " << i;
  }
}

// Attribute parsing seen through the one tag whose fields are kept as text. The rows fix that
// order does not matter, a comma inside quotes does not split, an unterminated quote runs to the
// end of the line, empty and nameless items are skipped, and names are case-sensitive, so "method"
// leaves METHOD empty.
TEST(PlaylistTest, AttributeLists) {
  static const struct {
    const char* attrs;
    // What the segment's record must hold, in the order METHOD, URI, IV. The IV keeps its 0x and
    // its digits as written.
    KeyEntry want;
  } cases[] = {
      {"METHOD=AES-128,URI=\"k\",IV=0xAB", {"AES-128", "k", "0xAB"}},
      {"URI=\"a,b,c\",METHOD=AES-128", {"AES-128", "a,b,c", ""}},
      {"IV=0x01,METHOD=AES-128,URI=k.bin", {"AES-128", "k.bin", "0x01"}},
      {"METHOD=\"AES-128\" ,URI=\" k \"", {"AES-128", "k", ""}},
      {"METHOD=AES-128,URI=\"unterminated, still the URI",
       {"AES-128", "unterminated, still the URI", ""}},
      {"METHOD=AES-128,,garbage,URI=k", {"AES-128", "k", ""}},
      {"method=AES-128,URI=k", {"", "k", ""}},
      {"", {"", "", ""}},
  };
  for (const auto& c : cases) {
    // The first literal is made a std::string because two char pointers cannot be added. The
    // EXTINF and URI lines are there to give the key tag a segment on which its record can be
    // seen.
    std::string text = std::string("#EXTM3U\n#EXT-X-KEY:") + c.attrs + "\n#EXTINF:1,\na.ts\n";
    Playlist pl = mustParse(text);
    ASSERT_EQ(pl.segments.size(), 1u) << c.attrs;
    // This comparison is with a plain KeyEntry and fails when the segment has no record. So the
    // last row, with an empty attribute list, shows that a bare EXT-X-KEY tag still yields a
    // record, one with three empty fields.
    EXPECT_EQ(pl.segments[0].keyInfo, c.want) << c.attrs;
  }
}

// Covers the two places where a byte range may stand, a segment's own tag and the attribute of a
// map, and how segments refer to maps by index.
TEST(PlaylistTest, ByteRangesAndMaps) {
  Playlist pl = mustParse(
      "#EXTM3U\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\nall.ts\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:200\nall.ts\n"
      "#EXTINF:1,\nother.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
      "#EXT-X-MAP:URI=\"init1.mp4\",BYTERANGE=\"720@0\"\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:9223372036854775807@5\nall.ts\n"
      "#EXT-X-MAP:URI=\"init2.mp4\"\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXTINF:1,\nx.m4s\n"
      "#EXTINF:1,\ny.m4s\n");
  ASSERT_EQ(pl.segments.size(), 6u);
  // The second range has no offset and must stay without one: the parser does not fill in 100, the
  // end of the range before it. The fourth combines the largest int64_t with offset 5; both
  // numbers are valid alone, so the parser accepts them, although their sum does not fit in
  // int64_t. Whoever adds them has to check.
  std::vector<std::optional<ByteRange>> ranges = {ByteRange{100, 0}, ByteRange{200, std::nullopt},
                                                  std::nullopt,      ByteRange{INT64_MAX, 5},
                                                  std::nullopt,      std::nullopt};
  // -1 until the first EXT-X-MAP, then the index of the latest one. It stays in force for later
  // segments, unlike a key record or a byte range: y.m4s has index 1 just as x.m4s does.
  std::vector<int> maps = {-1, -1, -1, 0, 1, 1};
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(pl.segments[i].byteRange, ranges[i]) << "segment " << i;
    EXPECT_EQ(pl.segments[i].mapIndex, maps[i]) << "segment " << i;
  }
  // Fatal, because both maps are indexed below.
  ASSERT_EQ(pl.maps.size(), 2u);
  // Here the key tag precedes the map tag, so the map takes k1, and so does the segment after it;
  // for the second map the METHOD=NONE tag comes too late to count.
  EXPECT_EQ(pl.maps[0], (MapEntry{"init1.mp4", ByteRange{720, 0}, KeyEntry{"AES-128", "k1", ""}}));
  // The key of a map is the last key tag before it, even one that a
  // segment has taken already.
  EXPECT_EQ(pl.maps[1], (MapEntry{"init2.mp4", std::nullopt, KeyEntry{"AES-128", "k1", ""}}));
  // A map is kept even when no segment follows to use it, and its tag alone makes this a media
  // playlist. With no key tag before it, its key is nullopt.
  EXPECT_EQ(mustParse("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n").maps,
            (std::vector<MapEntry>{{"i.mp4", std::nullopt, std::nullopt}}));
}

// Puts many tags into one playlist, each in a form that must not raise an error; mustParse fails
// on the first that does. Among them are a negative TIME-OFFSET, which EXTINF would not allow, an
// unknown EXT-X-ALLOW-CACHE value, zones written +0100 and -05, and a date with a small t.
TEST(PlaylistTest, TagsAccepted) {
  Playlist pl = mustParse(
      "#EXTM3U\n"
      "#EXT-X-VERSION:9\n"
      "#EXT-X-PLAYLIST-TYPE:EVENT\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-I-FRAMES-ONLY\n"
      "#EXT-X-ALLOW-CACHE:MAYBE\n"
      "#EXT-X-DISCONTINUITY-SEQUENCE:3\n"
      "#EXT-X-START:TIME-OFFSET=-12.5,PRECISE=YES\n"
      "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.0\n"
      "#EXT-X-PART-INF:PART-TARGET=0.33334\n"
      "#EXT-X-DEFINE:NAME=\"x\",VALUE=\"y\"\n"
      "#EXT-X-PROGRAM-DATE-TIME:2019-02-14T02:13:36.106Z\n"
      "#EXT-X-DATERANGE:ID=\"ad\",START-DATE=\"2019-02-14T02:13:36+0100\",DURATION=30\n"
      "#EXT-X-BITRATE:800\n"
      "#EXTINF:4,\nfileSequence266.mp4\n"
      "#EXT-X-GAP\n"
      "#EXTINF:4,\nfileSequence267.mp4\n"
      "#EXT-X-CUE-IN\n"
      "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.0.mp4\",INDEPENDENT=YES\n"
      "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"filePart273.3.mp4\"\n"
      "#EXT-X-RENDITION-REPORT:URI=\"../1M/waitForMSN.php\",LAST-MSN=273,LAST-PART=2\n"
      "#EXT-X-PROGRAM-DATE-TIME:2019-02-14t02:13:36-05\n");
  EXPECT_EQ(pl.kind, PlaylistKind::kMedia);
  // The URIs in EXT-X-PART, EXT-X-PRELOAD-HINT and EXT-X-RENDITION-REPORT are attributes, not URI
  // lines, and must not appear as segments.
  EXPECT_EQ(uris(pl), (std::vector<std::string>{"fileSequence266.mp4", "fileSequence267.mp4"}));
  EXPECT_EQ(pl.version, 9);
  // The tag comes after this segment's URI, so it must not reach back to it.
  EXPECT_FALSE(pl.segments[0].gap);
  EXPECT_TRUE(pl.segments[1].gap) << "EXT-X-GAP marks the segment after it";
}

// EXT-X-DEFINE: where values come from, where they are substituted, and
// what fails naming the variable.
TEST(PlaylistTest, Variables) {
  // Plays the part of a master playlist's variables. The rows below hold a pointer to it, so it
  // has to outlive the loop.
  const std::map<std::string, std::string> master = {{"host", "cdn.example"}, {"q", "a=1"}};
  // The start of each row's text. EXT-X-TARGETDURATION tells the kind, so a row without segments
  // cannot fail with "Can't detect playlist type" and hide the outcome under test.
  const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  const struct {
    const char* name;
    // A std::string, as it is put together from head when the test runs.
    std::string text;
    // Matters only to the QUERYPARAM rows. With "...?x=1&tok=a%2Fb#f" the variable becomes "a/b":
    // the fragment is cut off and %2F decoded.
    std::string url;
    // Null and a map without the name are told apart: for null the message says that the playlist
    // was not read from a master playlist, for &master with "other" that the master does not
    // define it.
    const std::map<std::string, std::string>* imports;
    std::string want;  // the first segment's URI and its key's, or the error
  } cases[] = {
      {"value", head + "#EXT-X-DEFINE:NAME=\"d\",VALUE=\"v1\"\n#EXTINF:2,\n{$d}/s.ts\n",
       "", nullptr, "v1/s.ts"},
      {"import", head + "#EXT-X-DEFINE:IMPORT=\"host\"\n#EXTINF:2,\nhttps://{$host}/s.ts\n",
       "", &master, "https://cdn.example/s.ts"},
      {"query parameter, decoded",
       head + "#EXT-X-DEFINE:QUERYPARAM=\"tok\"\n#EXTINF:2,\ns.ts?tok={$tok}\n",
       "http://h/p/list.m3u8?x=1&tok=a%2Fb#f", nullptr, "s.ts?tok=a/b"},
      {"quoted attribute values",
       head + "#EXT-X-DEFINE:NAME=\"k\",VALUE=\"key.bin\"\n"
              "#EXT-X-KEY:METHOD=AES-128,URI=\"{$k}\"\n#EXTINF:2,\ns.ts\n",
       "", nullptr, "s.ts key.bin"},
      {"not a reference: left as written",
       head + "#EXTINF:2,\na{$}b{$x y}.ts\n", "", nullptr, "a{$}b{$x y}.ts"},
      {"undefined", head + "#EXTINF:2,\n{$nope}.ts\n", "", nullptr,
       "EXT-X-DEFINE: variable \"nope\" is not defined"},
      {"used before its definition",
       head + "#EXTINF:2,\n{$d}.ts\n#EXT-X-DEFINE:NAME=\"d\",VALUE=\"v\"\n", "", nullptr,
       "EXT-X-DEFINE: variable \"d\" is not defined"},
      {"defined twice",
       head + "#EXT-X-DEFINE:NAME=\"d\",VALUE=\"1\"\n#EXT-X-DEFINE:NAME=\"d\",VALUE=\"2\"\n",
       "", nullptr, "EXT-X-DEFINE: variable \"d\" is defined twice"},
      {"import without a master", head + "#EXT-X-DEFINE:IMPORT=\"host\"\n", "", nullptr,
       "EXT-X-DEFINE: variable \"host\" is imported, but the playlist was not read from a "
       "master playlist"},
      {"import the master lacks", head + "#EXT-X-DEFINE:IMPORT=\"other\"\n", "", &master,
       "EXT-X-DEFINE: variable \"other\" is imported, but the master playlist does not define "
       "it"},
      {"query parameter missing", head + "#EXT-X-DEFINE:QUERYPARAM=\"tok\"\n",
       "http://h/list.m3u8?x=1", nullptr,
       "EXT-X-DEFINE: variable \"tok\" is not a parameter of the playlist URL's query"},
      {"bad name", head + "#EXT-X-DEFINE:NAME=\"a b\",VALUE=\"1\"\n", "", nullptr,
       "EXT-X-DEFINE: invalid variable name \"a b\""},
  };
  for (const auto& c : cases) {
    // The context is a temporary that lives until the call returns, and the map behind imports
    // belongs to this test; the Playlist that comes back is read after the context is gone.
    auto pl = parsePlaylistText(c.text, DefineContext{c.url, c.imports});
    // Stays empty when a text parses but has no segment. No row wants an empty string, so a row
    // that expects an error still fails if its text is accepted.
    std::string got;
    if (!pl) {
      got = pl.error().message();
    } else if (!pl->segments.empty()) {
      got = pl->segments[0].uri;
      // The key's URI follows after a space, which lets one string check both places of
      // substitution: the segment line, and the quoted attribute as in "s.ts key.bin".
      if (pl->segments[0].keyInfo) got += " " + pl->segments[0].keyInfo->uri;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A master playlist's variables are there for its media playlists.
  Playlist m = mustParse("#EXTM3U\n#EXT-X-DEFINE:NAME=\"v\",VALUE=\"hi\"\n"
                         "#EXT-X-STREAM-INF:BANDWIDTH=1\n{$v}/a.m3u8\n");
  // at() throws when there is no variant, which gtest reports as a failure, whereas an index past
  // the end would be undefined.
  EXPECT_EQ(m.variants.at(0).uri, "hi/a.m3u8");
  // The map has the type that DefineContext::imports points to, so it can be handed on as it is
  // when a media playlist of this master is parsed.
  EXPECT_EQ(m.variables, (std::map<std::string, std::string>{{"v", "hi"}}));
}

// Parses the file `name` of tests/data/`dir`.
std::expected<Playlist, Error> parseDataFile(const std::string& dir, const char* name) {
  // The three parts are joined as they are, so dir has to end in a slash. HLSFETCH_SOURCE_DIR has
  // to be a string literal, since it is joined to the next literal at compile time.
  auto file = File::OpenRead(HLSFETCH_SOURCE_DIR "/tests/data/" + dir + name);
  // A file that cannot be opened comes back as if it were a parse error. The tests then fail with
  // the message of the open, even where an error is expected, because its text differs from the
  // one in the row.
  if (!file) return std::unexpected(file.error());
  // Goes through parsePlaylist and not parsePlaylistText, so that reading from a Source is
  // exercised as well.
  return parsePlaylist(*file);
}

// However its lines end, and with a byte order mark before it, a playlist
// reads the same: editors and servers write them so, and players read them.
TEST(PlaylistTest, LineEndsAndByteOrderMark) {
  // The same playlist in different spellings. In the fourth text "a.ts\r\r\n" is a lone CR
  // followed by a CR LF, which gives an empty line after a.ts and must not matter. The byte order
  // mark is written as hex escapes; such an escape takes in every hex digit that follows, and here
  // the # ends it.
  static const char* const kTexts[] = {
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:3\n#EXTINF:10,\na.ts\n#EXTINF:5,\nb.ts\n#EXT-X-ENDLIST\n",
      "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:3\r\n#EXTINF:10,\r\na.ts\r\n#EXTINF:5,\r\nb.ts\r\n"
      "#EXT-X-ENDLIST\r\n",
      "#EXTM3U\r#EXT-X-MEDIA-SEQUENCE:3\r#EXTINF:10,\ra.ts\r#EXTINF:5,\rb.ts\r#EXT-X-ENDLIST",
      "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:3\r#EXTINF:10,\na.ts\r\r\n#EXTINF:5,\rb.ts\n#EXT-X-ENDLIST",
      "\xEF\xBB\xBF#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:3\n#EXTINF:10,\na.ts\n#EXTINF:5,\nb.ts\n"
      "#EXT-X-ENDLIST\n",
      "\xEF\xBB\xBF#EXTM3U\r#EXT-X-MEDIA-SEQUENCE:3\r#EXTINF:10,\ra.ts\r#EXTINF:5,\rb.ts\r"
      "#EXT-X-ENDLIST\r",
  };
  for (const char* text : kTexts) {
    Playlist pl = mustParse(text);
    EXPECT_EQ(uris(pl), (std::vector<std::string>{"a.ts", "b.ts"})) << text;
    EXPECT_EQ(sequenceNumbers(pl), (std::vector<uint64_t>{3, 4})) << text;
    // Fatal because of the index below, and it comes after the two list checks so that they still
    // print what was read.
    ASSERT_EQ(pl.segments.size(), 2u) << text;
    EXPECT_EQ(pl.segments[1].duration, 5) << text;
    EXPECT_TRUE(pl.endList) << text;
  }
  // A lone CR ends the line before it: what follows is a line of its own.
  auto pl = parsePlaylistText("#EXTM3U\n#EXTINF:10,\ra.ts\rb.ts\n");
  ASSERT_FALSE(pl.has_value());
  EXPECT_EQ(pl.error().message(), "segment URI without EXTINF: \"b.ts\"");
}

// The playlists of tests/data/playlists, as found in the wild; some are
// broken on purpose.
TEST(PlaylistTest, Corpus) {
  // Files that must parse as media playlists. A row gives the number of segments, the first number
  // and the last URI; together they catch a segment lost or added anywhere in the file without
  // listing every one.
  static const struct {
    const char* file;
    size_t segments;
    uint64_t firstSequence;
    const char* lastUri;
  } good[] = {
      {"absoluteUris.m3u8", 4, 0, "http://example.com/00004.ts"},
      {"allowCache.m3u8", 17, 0, "hls_450k_video.ts"},
      {"allowCacheInvalid.m3u8", 1, 0, "hls_450k_video.ts"},
      {"byteRange.m3u8", 17, 0, "hls_450k_video.ts"},
      {"diff-init-key.m3u8", 11, 7794, "http://media.example.com/fileSequence54-A.m4s"},
      {"disallowCache.m3u8", 1, 0, "hls_450k_video.ts"},
      {"disc-sequence.m3u8", 4, 0, "004.ts"},
      {"discontinuity.m3u8", 9, 0, "009.ts"},
      {"domainUris.m3u8", 4, 0, "/00004.ts"},
      {"emptyAllowCache.m3u8", 1, 0, "hls_450k_video.ts"},
      {"encrypted.m3u8", 6, 7794, "http://media.example.com/fileSequence53-B.ts"},
      {"event.m3u8", 6, 0,
       "/test/ts-files/zencoder/haze/Haze_Mantel_President_encoded_1200-00006.ts"},
      {"fmp4.m3u8", 2, 1, "main.mp4"},
      {"iFramesOnly.m3u8", 6, 0, "006.ts"},
      {"invalidAllowCache.m3u8", 1, 0, "hls_450k_video.ts"},
      {"liveStart30sBefore.m3u8", 9, 0, "009.ts"},
      {"llhls.m3u8", 7, 266, "fileSequence272.mp4"},
      {"manifestExtXEndlistEarly.m3u8", 5, 0, "/test/ts-files/zencoder/gogo/00005.ts"},
      {"media.m3u8", 4, 0, "media-00004.ts"},
      {"mediaSequence.m3u8", 4, 0,
       "/test/ts-files/tvy7/6cfa378684ffeb1c455a64dae6c103290a1f53d4-hi720.ts"},
      {"missingEndlist.m3u8", 2, 0, "00002.ts"},
      {"missingMediaSequence.m3u8", 4, 0,
       "/test/ts-files/tvy7/6cfa378684ffeb1c455a64dae6c103290a1f53d4-hi720.ts"},
      {"playlist.m3u8", 17, 0, "hls_450k_video.ts"},
      {"playlistMediaSequenceHigher.m3u8", 1, 17,
       "/test/ts-files/tvy7/8a5e2822668b5370f4eb1438b2564fb7ab12ffe1-hi720.ts"},
      {"twoMediaSequences.m3u8", 4, 11,
       "/test/ts-files/tvy7/6cfa378684ffeb1c455a64dae6c103290a1f53d4-hi720.ts"},
      {"whiteSpace.m3u8", 4, 0, "http://example.com/00004.ts"},
      {"zeroDuration.m3u8", 1, 0, "http://example.com/00001.ts"},
  };
  // Files that must be refused. The message names the first line that fails or, when no line does,
  // what is missing from the whole text.
  static const struct {
    const char* file;
    const char* err;
  } bad[] = {
      {"dateTime.m3u8", "could not parse: \"#EXTINF:10\""},
      {"emptyMediaSequence.m3u8", "EXT-X-MEDIA-SEQUENCE: parsing \"\": invalid syntax"},
      {"emptyPlaylistType.m3u8", "EXT-X-PLAYLIST-TYPE: \"\" is neither VOD nor EVENT"},
      {"extXPlaylistTypeInvalidPlaylist.m3u8",
       "EXT-X-PLAYLIST-TYPE: \"STRING\" is neither VOD nor EVENT"},
      {"extinf.m3u8", "could not parse: \"#EXTINF:10\""},
      {"invalidMediaSequence.m3u8",
       "EXT-X-MEDIA-SEQUENCE: parsing \"gobblegobble\": invalid syntax"},
      {"invalidPlaylistType.m3u8",
       "EXT-X-PLAYLIST-TYPE: \"asdRASDfasdR\" is neither VOD nor EVENT"},
      {"invalidTargetDuration.m3u8", "EXT-X-TARGETDURATION: parsing \"NaN\": invalid syntax"},
      {"liveMissingSegmentDuration.m3u8",
       "segment URI without EXTINF: "
       "\"/test/ts-files/tvy7/56be1cef869a1c0cc8e38864ad1add17d187f051-hi720.ts\""},
      {"llhls-byte-range.m3u8",
       "Byterange sub-range offset value parsing error: parsing \"\": invalid syntax"},
      {"llhls-delta-byte-range.m3u8", "EXT-X-SKIP: a delta update lacks the segments it skips"},
      {"llhlsDelta.m3u8", "EXT-X-SKIP: a delta update lacks the segments it skips"},
      {"manifestExtTTargetdurationNegative.m3u8",
       "EXT-X-TARGETDURATION: parsing \"-10\": invalid syntax"},
      {"manifestNoExtM3u.m3u8", "#EXTM3U absent"},
      {"missingExtinf.m3u8", "could not parse: \"#EXTINF:10\""},
      {"missingSegmentDuration.m3u8",
       "segment URI without EXTINF: "
       "\"/test/ts-files/tvy7/56be1cef869a1c0cc8e38864ad1add17d187f051-hi720.ts\""},
      {"multipleTargetDurations.m3u8", "could not parse: \"#EXTINF:7\""},
      {"negativeMediaSequence.m3u8", "EXT-X-MEDIA-SEQUENCE: parsing \"-11\": invalid syntax"},
      {"start.m3u8", "#EXTM3U absent"},
      {"versionInvalid.m3u8", "EXT-X-VERSION: parsing \"NaN\": invalid syntax"},
  };
  // Fixes the directory, so that the two loops differ only in what they expect.
  auto parseFile = [](const char* name) { return parseDataFile("playlists/", name); };
  for (const auto& c : good) {
    auto pl = parseFile(c.file);
    ASSERT_TRUE(pl.has_value()) << c.file << ": " << pl.error().message();
    EXPECT_EQ(pl->kind, PlaylistKind::kMedia) << c.file;
    // Fatal, because front() and back() are undefined on an empty vector. Each row of this table
    // has at least one segment.
    ASSERT_EQ(pl->segments.size(), c.segments) << c.file;
    EXPECT_EQ(pl->segments.front().sequenceNumber, c.firstSequence) << c.file;
    // Numbers have no gaps, so the last is first + count - 1: llhls.m3u8 starts at 266 with 7
    // segments and ends at 272.
    EXPECT_EQ(pl->segments.back().sequenceNumber, c.firstSequence + c.segments - 1) << c.file;
    EXPECT_EQ(pl->segments.back().uri, c.lastUri) << c.file;
  }
  for (const auto& c : bad) {
    auto pl = parseFile(c.file);
    // Ends the test if a file parses, as error() may not be called then.
    ASSERT_FALSE(pl.has_value()) << c.file;
    EXPECT_EQ(pl.error().message(), c.err) << c.file;
  }
}

// The playlists of tests/data/peers, from other parsers' test suites: what
// each gives, media, master or error. Those the others read and this parser
// refuses are invalid, each with an error that says why.
TEST(PlaylistTest, PeersCorpus) {
  // Unlike the table in Corpus, this one has rows with no segments. For those the first number and
  // the last URI are only fillers.
  static const struct {
    const char* file;
    size_t segments;
    uint64_t firstSequence;
    const char* lastUri;
  } media[] = {
      {"globo-bitrate.m3u8", 2, 55119, "test2.ts"},
      {"globo-cue-out-elemental.m3u8", 11, 47224, "master2500_47234.ts"},
      {"globo-custom-tags.m3u8", 1, 0, "http://media.example.com/entire.ts"},
      {"globo-encrypted-iv.m3u8", 6, 82400, "../../../../hls/streamNum82405.ts"},
      {"globo-gap.m3u8", 4, 14, "fileSequence17.ts"},
      {"globo-keys-none-no-uri.m3u8", 10, 82400, "../../../../hls/streamNum82405.ts"},
      {"globo-live-image.m3u8", 10, 127228, "content-131.jpg"},
      {"globo-ll-parts.m3u8", 9, 264, "fileSequence272.mp4"},
      {"globo-map-byterange.m3u8", 2, 1, "segment_link2.mp4"},
      {"globo-multiple-map.m3u8", 3, 1, "segment3.mp4"},
      {"globo-program-date-time.m3u8", 8, 50116, "g_50123.ts"},
      {"globo-simple-crlf.m3u8", 1, 0, "http://media.example.com/entire.ts"},
      {"globo-simple.m3u8", 1, 0, "http://media.example.com/entire.ts"},
      {"globo-sliding-window.m3u8", 3, 2680, "https://priv.example.com/fileSequence2682.ts"},
      {"globo-title-comma.m3u8", 1, 0, "http://media.example.com/entire.ts"},
      {"gohlslib-decimal-targetduration.m3u8", 1, 0, "seg.mp4"},
      {"gohlslib-pdt-iso8601.m3u8", 1, 0, "seg.mp4"},
      {"gohlslib-pdt-rfc3339.m3u8", 1, 0, "seg.mp4"},
      {"grafov-byterange.m3u8", 3, 0, "video.ts"},
      {"grafov-cue-out-in.m3u8", 62, 275163116, "364992-275163207.ts"},
      {"grafov-custom-tags.m3u8", 4, 0, "movieB.ts"},
      {"grafov-discontinuity-seq.m3u8", 4, 0, "movieB.ts"},
      {"grafov-discontinuity.m3u8", 4, 0, "movieB.ts"},
      {"grafov-oatcls-scte35.m3u8", 3, 0, "media2.ts"},
      {"grafov-program-date-time.m3u8", 4, 0,
       "20181231/0555e0c371ea801726b92512c331399d_00000003.ts"},
      {"grafov-scte35.m3u8", 3, 0, "media2.ts"},
      {"grafov-start-time.m3u8", 4, 0, "movieB.ts"},
      {"grafov-widevine-bitrate.m3u8", 10, 3080, "01-3088.ts"},
      {"grafov-wowza-vod-chunklist.m3u8", 522, 1,
       "media-b2000000_522.ts?wowzasessionid=2029972411"},
      {"hlsjs-aes-implicit-iv.m3u8", 3, 1, "oceans_aes-audio=65000-video=236000-3.ts"},
      {"hlsjs-aes256-explicit-iv.m3u8", 2, 1, "bob_2.m4s"},
      {"hlsjs-byterange-before-extinf.m3u8", 10, 7478, "lo008ts"},
      {"hlsjs-byterange-map.m3u8", 3, 1, "lo007.m4v"},
      {"hlsjs-clear-enc.m3u8", 8, 0, "8.mp4"},
      {"hlsjs-custom-tags.m3u8", 10, 719926,
       "http://dummy.url.com/hls/live/segment/segment_022916_164500865_719935.ts"},
      {"hlsjs-discontinuity.m3u8", 5, 0, "0006.ts"},
      {"hlsjs-extinf-no-leading-digit.m3u8", 1, 0,
       "/sec(3ae40f708f79ca9471f52b86da76a3a8)/frag(1)/video/107/282/158282701_mp4_h264_aac_hq.ts"},
      {"hlsjs-fmp4-disc-pdt.m3u8", 22, 1638262, "media_1638278.m4s"},
      {"hlsjs-gap.m3u8", 3, 0, "fileSequence2.ts"},
      {"hlsjs-key-after-extinf.m3u8", 8, 0, "0008.ts"},
      {"hlsjs-llhls.m3u8", 8, 1151226, "fileSequence1151233.ts"},
      {"hlsjs-pdt-after-extinf.m3u8", 3, 69844067, "Rollover38803/20160525T064049-01-69844069.ts"},
      {"hlsjs-single-char-uri.m3u8", 2, 0, "1"},
      {"hlsjs-spaces-in-uri.m3u8", 2, 1, "180724_Allison VLOG-v3_00002.ts"},
      {"hlsjs-unicode-ws-uri.m3u8", 2, 0,
       "sample-mp4-file\xE3\x80\x80_another\xE3\x80\x80_00001.ts"},
      {"ihr-bom.m3u8", 3, 0, "http://media.example.com/third.ts"},
      {"ihr-byteranges.m3u8", 3, 0, "http://media.example.com/first.ts"},
      {"ihr-invalid-byteranges.m3u8", 3, 0, "http://media.example.com/first.ts"},
      {"ihr-live.m3u8", 3, 2680, "https://priv.example.com/fileSequence2682.ts"},
      {"ihr-media-start.m3u8", 3, 0, "http://media.example.com/third.ts"},
      {"m3u8rs-cues-1.m3u8", 8, 0, "8.ts"},
      {"m3u8rs-cues.m3u8", 9, 0, "http://media.example.com/fileSequence7804.ts"},
      {"m3u8rs-not-ending-in-newline.m3u8", 15, 338559, "20140311T113819-01-338573live.ts"},
      {"m3u8rs-without-segments.m3u8", 0, 0, ""},
      {"m3u8rs-zero-decimal.m3u8", 8, 0, "main.acc"},
      {"seth-cr-only.m3u8", 1, 0, "segment0.ts"},
      {"seth-daterange.m3u8", 3, 0, "segment2.ts"},
      {"seth-encrypted-discontinuity.m3u8", 4, 0, "segment3.ts"},
      {"seth-encrypted.m3u8", 4, 7794, "http://media.example.com/fileSequence53-A.ts"},
      {"seth-event.m3u8", 3, 0, "segment2.mp4"},
      {"seth-gap.m3u8", 3, 1, "segment3.ts"},
      {"seth-iframes.m3u8", 3, 0, "segment2.ts"},
      {"seth-map-only.m3u8", 0, 0, ""},
      {"seth-playlist-comments.m3u8", 138, 1, "1080-7mbps00137.ts"},
      {"seth-playlist.m3u8", 138, 1, "1080-7mbps00137.ts"},
      {"seth-timestamp.m3u8", 6, 1736515, "20160408T084506-01-1736520.ts"},
      {"sile-discontinuity-sequence.m3u8", 3, 0, "http://media.example.com/third.ts"},
  };
  // The number of variants includes the I-frame ones, and lastUri is that of the last variant in
  // the text, of either sort; renditions are counted apart.
  static const struct {
    const char* file;
    size_t variants;
    size_t renditions;
    const char* lastUri;
  } masters[] = {
      {"globo-multi-media.m3u8", 3, 6, "448/chunklist_w370587926_b688000_vo_slen_t64TWFpbg==.m3u8"},
      {"globo-variant-iframes.m3u8", 9, 0, "video-150k-iframes.m3u8"},
      {"grafov-master.m3u8", 5, 0, "chunklist-b1500000.m3u8"},
      {"m3u8rs-master-blankline.m3u8", 4, 0, "http://example.com/audio-only.m3u8"},
      {"m3u8rs-master-no-newline.m3u8", 6, 1, "03_iframe_index.m3u8"},
      {"seth-master-iframes.m3u8", 7, 0, "audio-only.m3u8"},
      {"sile-master-audio-groups.m3u8", 15, 2, "https://www.example.com/file_17.m3u8"},
  };
  // These rows fix how strict the parser is where others are lenient: an EXTINF without its comma
  // or with a space before the number fails here, and so does a playlist that skips segments.
  static const struct {
    const char* file;
    const char* err;
  } bad[] = {
      {"globo-commaless-extinf.m3u8", "could not parse: \"#EXTINF:5220\""},
      {"globo-messy.m3u8", "segment URI without EXTINF: \"JUNK\""},
      {"globo-negative-media-sequence.m3u8",
       "EXT-X-MEDIA-SEQUENCE: parsing \"-2680\": invalid syntax"},
      {"gohlslib-full.m3u8", "EXT-X-SKIP: a delta update lacks the segments it skips"},
      {"grafov-extinf-bad-duration.m3u8",
       "Duration parsing error: parsing \"invalid\": invalid syntax"},
      {"grafov-extinf-no-comma.m3u8", "could not parse: \"#EXTINF:10.000\""},
      {"hlsjs-delta-skip.m3u8", "EXT-X-SKIP: a delta update lacks the segments it skips"},
      {"hlsjs-extinf-no-comma.m3u8", "could not parse: \"#EXTINF:6.000000\""},
      {"hlsjs-extinf-space.m3u8", "Duration parsing error: parsing \" 11.320\": invalid syntax"},
      {"hlsjs-targetduration-twice.m3u8", "could not parse: \"#EXTINF:4\""},
      {"ihr-negative-duration.m3u8", "Duration parsing error: parsing \"-1\": invalid syntax"},
      {"ihr-two-playlists.m3u8", "could not parse: \"#EXTINF:9.009\""},
      {"m3u8rs-binary.m3u8", "#EXTM3U absent"},
      {"m3u8rs-lorem-ipsum.m3u8", "#EXTM3U absent"},
      {"seth-date-range-scte35.m3u8",
       "EXT-X-DATERANGE START-DATE: parsing time \"2014-03-05T11:\": "
       "not an ISO 8601 date and time"},
      {"seth-ll-hls.m3u8", "EXT-X-SKIP: a delta update lacks the segments it skips"},
      {"sile-empty.m3u8", "#EXTM3U absent"},
  };
  for (const auto& c : media) {
    auto pl = parseDataFile("peers/playlists/", c.file);
    ASSERT_TRUE(pl.has_value()) << c.file << ": " << pl.error().message();
    EXPECT_EQ(pl->kind, PlaylistKind::kMedia) << c.file;
    ASSERT_EQ(pl->segments.size(), c.segments) << c.file;
    // Without segments there is no front or back to look at. Such a playlist is still a success:
    // the parser does not demand a segment, which is what RequireSegments is for.
    if (c.segments == 0) continue;
    EXPECT_EQ(pl->segments.front().sequenceNumber, c.firstSequence) << c.file;
    // For instance globo-cue-out-elemental.m3u8 starts at 47224 and has 11 segments, so the last
    // must be 47234.
    EXPECT_EQ(pl->segments.back().sequenceNumber, c.firstSequence + c.segments - 1) << c.file;
    EXPECT_EQ(pl->segments.back().uri, c.lastUri) << c.file;
  }
  for (const auto& c : masters) {
    auto pl = parseDataFile("peers/playlists/", c.file);
    ASSERT_TRUE(pl.has_value()) << c.file << ": " << pl.error().message();
    EXPECT_EQ(pl->kind, PlaylistKind::kMaster) << c.file;
    // Fatal, since back() below needs at least one variant.
    ASSERT_EQ(pl->variants.size(), c.variants) << c.file;
    EXPECT_EQ(pl->renditions.size(), c.renditions) << c.file;
    // Compares the variant list only, as a rendition's URI is kept in its own list.
    EXPECT_EQ(pl->variants.back().uri, c.lastUri) << c.file;
  }
  for (const auto& c : bad) {
    auto pl = parseDataFile("peers/playlists/", c.file);
    ASSERT_FALSE(pl.has_value()) << c.file;
    EXPECT_EQ(pl.error().message(), c.err) << c.file;
  }
}

// Keys and init sections together, as a real fMP4 playlist changes them.
TEST(PlaylistTest, CorpusKeysAndMaps) {
  auto file = File::OpenRead(HLSFETCH_SOURCE_DIR "/tests/data/playlists/diff-init-key.m3u8");
  ASSERT_TRUE(file.has_value());
  auto pl = parsePlaylist(*file);
  ASSERT_TRUE(pl.has_value()) << pl.error().message();
  const std::string k = "https://priv.example.com/key.php?r=";
  // One entry for each segment in order, nullopt where no key tag stood since the previous URI.
  // Two entries share the URI ending in 53 but differ in IV: a new tag gives a new record even if
  // only one attribute changes.
  std::vector<std::optional<KeyEntry>> keys = {
      KeyEntry{"AES-128", k + "52", ""},
      std::nullopt,
      std::nullopt,
      KeyEntry{"AES-128", k + "53", ""},
      KeyEntry{"AES-128", k + "53", "0x00000000000000000000014BB69D61E4"},
      KeyEntry{"AES-128", k + "54", ""},
      std::nullopt,
      KeyEntry{"NONE", "", ""},
      std::nullopt,
      KeyEntry{"AES-128", k + "54-b", ""},
      KeyEntry{"NONE", "", ""},
  };
  // The index moves on when a new EXT-X-MAP tag came before the segment, and repeats otherwise. It
  // ends at 6, which matches the seven maps expected below.
  std::vector<int> mapIndex = {0, 0, 0, 1, 2, 3, 3, 4, 4, 5, 6};
  // Fatal, as the loop indexes the segments by the size of keys.
  ASSERT_EQ(pl->segments.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(pl->segments[i].keyInfo, keys[i]) << "segment " << i;
    EXPECT_EQ(pl->segments[i].mapIndex, mapIndex[i]) << "segment " << i;
  }
  ASSERT_EQ(pl->maps.size(), 7u);
  EXPECT_EQ(pl->maps[3].uri, "http://media.example.com/init54-A.mp4");
  // Segment 5 uses this map, yet its own key is the one ending in 54. So METHOD=NONE stood before
  // the map tag and the other key after it: the map is read in the clear and the segment is not.
  // Taking a map's key from its segment would be wrong.
  EXPECT_EQ(pl->maps[3].key, (KeyEntry{"NONE", "", ""}));
  EXPECT_EQ(pl->maps[5].uri, "http://media.example.com/init54-D.mp4");
  // The key ending in 54-a appears on no segment. Segment 9, which uses this map, carries 54-b,
  // because a second key tag after the map replaced the first before the URI line. Only the map
  // still records 54-a.
  EXPECT_EQ(pl->maps[5].key, (KeyEntry{"AES-128", k + "54-a", ""}));
}

// A source that hands out a few bytes and then fails.
class FakeFailingSource : public Source {
 public:
  // Takes its own copy, so the test keeps the original to compare with.
  explicit FakeFailingSource(Error err) : err_(std::move(err)) {}
  ReadResult Read(std::span<uint8_t> p) override {
    // From the second call on, no bytes and the error. Reading must therefore go on after the
    // first bytes for the failure to show.
    if (sent_) return {0, false, err_};
    sent_ = true;
    static const char kText[] = "#EXTM3U\n#EXTINF:1,\n";
    // The size less one leaves out the closing NUL, so 19 bytes are sent. A smaller buffer gets
    // only what fits, and the rest is never sent, because sent_ is already set.
    size_t n = std::min(p.size(), sizeof kText - 1);
    std::memcpy(p.data(), kText, n);
    // A default Error stands for no error, so this first read counts as a success.
    return {n, false, Error()};
  }

 private:
  Error err_;
  bool sent_ = false;
};

// The bytes that arrive before the failure hold nothing that the parser would refuse line by line,
// so the error checked below can only be the source's own.
TEST(PlaylistTest, ReadErrorComesBackUnchanged) {
  Error broken = Error::New("read: connection reset by peer");
  FakeFailingSource source(broken);
  auto pl = parsePlaylist(source);
  ASSERT_FALSE(pl.has_value());
  // Checks that it is the same error that the source was given; the message check after it makes
  // sure that no text was put around it on the way.
  EXPECT_TRUE(pl.error().Is(broken));
  EXPECT_EQ(pl.error().message(), "read: connection reset by peer");
}

}  // namespace
}  // namespace hlsfetch
