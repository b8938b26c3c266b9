/*
 * Checks the container functions with tables of inputs and expected answers, and NeedsRemux with
 * single pairs. The byte inputs are built in memory: Bytes lends a string to the functions as a
 * span, and PesStart makes whole 188-byte packets that can be joined into a stream.
 */
#include "media/container.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

// The span borrows the string's memory, so `s` must outlive its use.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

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

}  // namespace
}  // namespace hlsfetch
