/*
 * Finds a container in two independent ways, from the extension of an output path and from the
 * first bytes of a stream, and NeedsRemux compares the two answers. On either side kNone means no
 * answer and rules a remux out. FirstVideoPts stands apart: it walks transport stream packets for
 * a start time.
 */
#include "media/container.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace hlsfetch {

namespace {

constexpr size_t kTsPacket = 188;
constexpr uint8_t kTsSync = 0x47;

std::string LowerExtension(std::string_view path) {
  // Only the part after the last separator counts, so "dir.mp4/show" has no extension.
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

Container ContainerForName(std::string_view path) {
  const std::string ext = LowerExtension(path);
  if (ext == "mp4" || ext == "m4v" || ext == "mov") return Container::kMp4;
  if (ext == "mkv") return Container::kMatroska;
  if (ext == "ts" || ext == "m2ts") return Container::kMpegTs;
  return Container::kNone;
}

Container SniffContainer(std::span<const uint8_t> head) {
  // Byte 188 is read only from 189 bytes on; a shorter head passes on its first byte alone.
  if (!head.empty() && head[0] == kTsSync &&
      (head.size() <= kTsPacket || head[kTsPacket] == kTsSync)) {
    return Container::kMpegTs;
  }
  if (head.size() >= 8) {
    static constexpr std::array<std::string_view, 8> kBoxes = {
        "ftyp", "styp", "moof", "moov", "sidx", "emsg", "prft", "free"};
    const std::string_view type(reinterpret_cast<const char*>(head.data() + 4), 4);
    if (std::find(kBoxes.begin(), kBoxes.end(), type) != kBoxes.end()) return Container::kMp4;
  }
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.starts_with("WEBVTT")) return Container::kWebVtt;
  return Container::kNone;
}

std::string_view ContainerName(Container c) {
  switch (c) {
    case Container::kMpegTs:
      return "MPEG-TS";
    case Container::kMp4:
      return "MP4";
    case Container::kMatroska:
      return "Matroska";
    case Container::kWebVtt:
      return "WebVTT";
    case Container::kNone:
      break;
  }
  return "";
}

bool NeedsRemux(Container wanted, Container segments) {
  return wanted != Container::kNone && segments != Container::kNone && wanted != segments;
}

int64_t FirstVideoPts(std::span<const uint8_t> ts) {
  for (size_t at = 0; at + kTsPacket <= ts.size(); at += kTsPacket) {
    const uint8_t* p = ts.data() + at;
    // A missing sync byte ends the search, so `ts` must start on a packet boundary.
    if (p[0] != kTsSync) return -1;
    const bool unitStart = (p[1] & 0x40) != 0;
    const int adaptation = (p[3] >> 4) & 0x3;
    if (!unitStart || (adaptation & 0x1) == 0) continue;
    size_t payload = 4;
    // The length byte does not count itself: p[4] = 7 puts the payload at 4 + 1 + 7 = 12.
    if (adaptation & 0x2) payload += 1 + p[4];
    // The timestamp ends at pes[13], so 14 bytes must lie within this packet.
    if (payload + 14 > kTsPacket) continue;
    const uint8_t* pes = p + payload;
    // A PES start code of a video stream (0xE0 to 0xEF) with a PTS.
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[3] & 0xF0) != 0xE0) continue;
    if ((pes[7] & 0x80) == 0) continue;
    const uint8_t* t = pes + 9;
    // The 33 bits come in groups of 3, 8, 7, 8 and 7, without the marker bits: 21 00 07 D8 61
    // (hex) gives 98304 + 27648 + 48 = 126000.
    return (int64_t{t[0] & 0x0E} << 29) | (int64_t{t[1]} << 22) | (int64_t{t[2] & 0xFE} << 14) |
           (int64_t{t[3]} << 7) | (t[4] >> 1);
  }
  return -1;
}

}  // namespace hlsfetch
