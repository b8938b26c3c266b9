#include "media/container.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/string_sink.h"

namespace hlsfetch {
namespace {

using testing_support::Bytes;

TEST(ContainerTest, ForName) {
  static const struct {
    const char* name;
    Container want;
  } cases[] = {
      {"show.mp4", Container::kMp4},       {"show.M4V", Container::kMp4},
      {"dir.v2/show.mov", Container::kMp4}, {"show.mkv", Container::kMatroska},
      {"show.ts", Container::kMpegTs},     {"a.b.M2TS", Container::kMpegTs},
      {"show.aac", Container::kNone},      {"show", Container::kNone},
      {"dir.mp4/show", Container::kNone},  {".mp4", Container::kNone},
      {"-", Container::kNone},             {"show.mp4.part", Container::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerForName(c.name), c.want) << c.name;
}

TEST(ContainerTest, Sniff) {
  // Two packets' worth of zeros, with sync bytes at 0 and 188. Clearing the second one in notTs
  // must be enough to lose the MPEG-TS answer.
  std::string ts(376, '\0');
  ts[0] = ts[188] = 0x47;
  std::string notTs = ts;
  notTs[188] = 0;
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  static const std::string box = std::string("\0\0\0\x18", 4);
  static const struct {
    std::string head;
    Container want;
  } cases[] = {
      {ts, Container::kMpegTs},
      {ts.substr(0, 16), Container::kMpegTs},
      {notTs, Container::kNone},
      {box + "ftypiso5", Container::kMp4},
      {box + "styp", Container::kMp4},
      {box + "moof", Container::kMp4},
      {box + "mdat", Container::kNone},
      {"WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n", Container::kWebVtt},
      {"\xEF\xBB\xBFWEBVTT\n", Container::kWebVtt},
      {"ID3\x04\0", Container::kNone},  // packed audio
      {"", Container::kNone},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the zero and control bytes of a failing head.
    EXPECT_EQ(SniffContainer(Bytes(c.head)), c.want) << testing::PrintToString(c.head);
  }
}

// What a join may demux, from the first bytes: a transport stream, MP4,
// or packed audio behind its ID3 tags; a manifest, a list of files, a
// playlist or text is none of them.
TEST(ContainerTest, SniffSegment) {
  std::string ts(376, '\0');
  ts[0] = ts[188] = 0x47;
  static const std::string box = std::string("\0\0\0\x18", 4);
  // An ID3 tag of 20 bytes of frames (HLS packed audio's timestamp).
  const std::string id3 = std::string("ID3\x04\0\0\0\0\0\x14", 10) + std::string(20, 'p');
  const std::string adts("\xFF\xF1\x50\x80\x02\x1F", 6);
  const std::string mp3("\xFF\xFB\x90\x64\0\0", 6);
  const std::string ac3("\x0B\x77\0\0\x14\x40", 6);   // bsid 8
  const std::string eac3("\x0B\x77\0\0\x14\x80", 6);  // bsid 16
  static const struct {
    std::string head;
    SegmentFormat want;
  } cases[] = {
      {ts, SegmentFormat::kMpegTs},
      {box + "ftypiso5", SegmentFormat::kMp4},
      {adts, SegmentFormat::kAdts},
      {id3 + adts, SegmentFormat::kAdts},
      {id3 + id3 + adts, SegmentFormat::kAdts},
      {id3 + mp3, SegmentFormat::kMp3},
      {id3 + ac3, SegmentFormat::kAc3},
      {id3 + eac3, SegmentFormat::kEac3},
      {id3.substr(0, 20) , SegmentFormat::kNone},  // the tag runs past the head
      {std::string("ID3\x04\0\0\x80\0\0\x14", 10) + std::string(20, 'p') + adts,
       SegmentFormat::kNone},  // not a tag's size
      {"<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">",
       SegmentFormat::kNone},
      {"ffconcat version 1.0\nfile 'secret.ts'\n", SegmentFormat::kNone},
      {"#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1/x.ts\n", SegmentFormat::kNone},
      {"WEBVTT\n", SegmentFormat::kNone},
      {std::string("\xFF\xFF\xFF\xFF\xFF\xFF", 6), SegmentFormat::kNone},
      {"", SegmentFormat::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffSegment(Bytes(c.head)), c.want) << testing::PrintToString(c.head);
  }
}

// Only a container asked for that differs from the segments' own makes a
// remux; a name that asks for none keeps the bytes as they are.
TEST(ContainerTest, NeedsRemux) {
  EXPECT_TRUE(NeedsRemux(Container::kMp4, Container::kMpegTs));
  EXPECT_TRUE(NeedsRemux(Container::kMatroska, Container::kMpegTs));
  EXPECT_TRUE(NeedsRemux(Container::kMpegTs, Container::kMp4));
  EXPECT_FALSE(NeedsRemux(Container::kMpegTs, Container::kMpegTs));
  EXPECT_FALSE(NeedsRemux(Container::kMp4, Container::kMp4));
  // kNone on either side, asked for or sniffed, must give no remux.
  EXPECT_FALSE(NeedsRemux(Container::kNone, Container::kMpegTs));
  EXPECT_FALSE(NeedsRemux(Container::kMp4, Container::kNone));
}

// A transport stream packet that starts a PES packet of `streamId` with
// presentation timestamp `pts`.
std::string PesStart(uint8_t streamId, int64_t pts, bool adaptation) {
  std::string p(188, '\xff');
  p[0] = 0x47;
  p[1] = 0x41;  // payload unit start, PID 0x100
  p[2] = 0x00;
  size_t at = 4;
  if (adaptation) {
    p[3] = 0x30;
    p[4] = 7;
    p[5] = 0x10;
    // Seven bytes follow the length byte at 4, so the PES header starts at 12, where FirstVideoPts
    // must look for it.
    at = 5 + 7;
  } else {
    p[3] = 0x10;
  }
  // Spreads `pts` over the last five bytes, the reverse of the shifts in FirstVideoPts. The low
  // bit set in the first, third and fifth is a marker, not part of the value: 126000 becomes 21 00
  // 07 D8 61 (hex).
  const uint8_t pes[] = {0,
                         0,
                         1,
                         streamId,
                         0,
                         0,
                         0x80,
                         0x80,
                         5,
                         static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                         static_cast<uint8_t>(pts >> 22),
                         static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xFE)),
                         static_cast<uint8_t>(pts >> 7),
                         static_cast<uint8_t>(0x01 | ((pts << 1) & 0xFE))};
  // Overwrites filler of the same length, so the packet stays 188 bytes and a second one joined to
  // it starts on its boundary.
  p.replace(at, sizeof pes, reinterpret_cast<const char*>(pes), sizeof pes);
  return p;
}

TEST(ContainerTest, FirstVideoPts) {
  // Close to the top of the 33-bit range, so a result cut to 32 bits would fail. Its row puts an
  // audio packet first, which must be passed over although it has a timestamp.
  const int64_t big = (int64_t{1} << 33) - 3;
  static const struct {
    std::string ts;
    int64_t want;
  } cases[] = {
      {PesStart(0xE0, 126000, false), 126000},
      {PesStart(0xC0, 1, false) + PesStart(0xE0, big, true), big},
      {PesStart(0xC0, 1, false), -1},
      {"", -1},
      {"not a transport stream at all", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstVideoPts(Bytes(c.ts)), c.want) << c.want;
}

// ISO base media boxes, built by hand: `type` around `body`.
std::string Box(const std::string& type, const std::string& body) {
  const uint32_t size = static_cast<uint32_t>(8 + body.size());
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  return out + type + body;
}

// `v` big-endian in `bytes` bytes (zeros in front beyond eight).
std::string Be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += i < 8 ? static_cast<char>((v >> (8 * i)) & 0xFF) : '\0';
  return out;
}

// A track of `handler` ("vide", "soun") with `id` and `timescale`, its
// tkhd and mdhd in `version`.
std::string Trak(uint32_t id, const std::string& handler, uint32_t timescale, int version) {
  const std::string vf = Be(static_cast<uint64_t>(version) << 24, 4);
  const int times = version == 1 ? 8 : 4;
  const std::string tkhd = Box("tkhd", vf + Be(0, times) + Be(0, times) + Be(id, 4) + Be(0, 60));
  const std::string mdhd = Box("mdhd", vf + Be(0, times) + Be(0, times) + Be(timescale, 4) +
                                           Be(0, times) + Be(0, 4));
  const std::string hdlr = Box("hdlr", Be(0, 4) + Be(0, 4) + handler + Be(0, 12) + "x");
  return Box("trak", tkhd + Box("mdia", mdhd + hdlr + Box("minf", "")));
}

std::string Traf(uint32_t id, uint64_t decode, int version) {
  const std::string tfhd = Box("tfhd", Be(0x020000, 4) + Be(id, 4));
  const std::string tfdt =
      Box("tfdt", Be(static_cast<uint64_t>(version) << 24, 4) + Be(decode, version == 1 ? 8 : 4));
  return Box("traf", tfhd + tfdt + Box("trun", Be(0, 8)));
}

// The first video time of fragmented MP4 segments: the video track's, not
// the audio's that comes first, in both box versions, on the 90 kHz clock
// of a transport stream (its wrap included); none without a video track or
// before the first fragment.
TEST(ContainerTest, FirstVideoPtsOfMp4) {
  const std::string ftyp = Box("ftyp", "iso6" + Be(0, 4) + "iso6mp41");
  const std::string moov = Box("moov", Box("mvhd", Be(0, 100)) + Trak(2, "soun", 48000, 0) +
                                           Trak(1, "vide", 12800, 1));
  const uint64_t tenHours = uint64_t{12800} * 36000;
  const std::string moof = Box("moof", Box("mfhd", Be(0, 8)) + Traf(2, 999, 0) +
                                           Traf(1, tenHours, 1));
  static const struct {
    const char* name;
    std::string bytes;
    int64_t want;
  } cases[] = {
      {"ten hours in", ftyp + moov + moof + Box("mdat", "xx"),
       static_cast<int64_t>((uint64_t{90000} * 36000) % (uint64_t{1} << 33))},
      {"version 0 tfdt", ftyp + Box("moov", Trak(7, "vide", 90000, 0)) +
                             Box("moof", Traf(7, 126000, 0)), 126000},
      {"audio only", ftyp + Box("moov", Trak(2, "soun", 48000, 0)) + Box("moof", Traf(2, 5, 0)),
       -1},
      {"the init section alone", ftyp + moov, -1},
      {"cut inside the fragment", ftyp + moov + moof.substr(0, moof.size() - 10), -1},
      {"not MP4", "not an MP4 file at all", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstVideoPtsOfMp4(Bytes(c.bytes)), c.want) << c.name;
}

}  // namespace
}  // namespace hlsfetch
