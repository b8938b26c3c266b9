/*
 * Tells containers apart, by a file name's extension or by the first bytes of the data, and finds
 * the first video timestamp in transport stream or fragmented MP4 bytes. SniffSegment takes
 * SniffContainer's answer for MPEG-TS and MP4 and looks for packed audio itself otherwise. The MP4
 * timestamp search walks nested boxes through boxesIn, child and field, which return views or
 * numbers and copy no media bytes. No function here keeps state between calls.
 */
#include "media/container.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hlsfetch {

namespace {

constexpr size_t kTsPacket = 188;
constexpr uint8_t kTsSync = 0x47;

std::string LowerExtension(std::string_view path) {
  // The directory part goes first, so that a dot in it does not count: "dir.mp4/show" has no
  // extension.
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(name.substr(dot + 1));
  // tolower is undefined for negative values, which a plain char above 0x7F can be; hence the cast
  // to unsigned char.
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
  // With 188 bytes or fewer there is no second packet to look at, so the first sync byte decides
  // alone.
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

SegmentFormat SniffSegment(std::span<const uint8_t> head) {
  switch (SniffContainer(head)) {
    case Container::kMpegTs:
      return SegmentFormat::kMpegTs;
    case Container::kMp4:
      return SegmentFormat::kMp4;
    // WebVTT ends up here as well; its text matches none of the audio syncs below and so gives
    // kNone.
    default:
      break;
  }
  // ID3v2 tags: "ID3", version, flags, then a size of 4 bytes of 7 bits,
  // 10 more with a footer.
  size_t at = 0;
  // `at` never exceeds head.size() here, so the subtraction cannot wrap. Several tags in a row are
  // skipped one by one.
  while (head.size() - at >= 10 && head[at] == 'I' && head[at + 1] == 'D' &&
         head[at + 2] == '3') {
    const uint8_t* t = &head[at];
    if (((t[6] | t[7] | t[8] | t[9]) & 0x80) != 0) return SegmentFormat::kNone;
    // Each byte carries 7 bits: 0, 0, 1, 0x14 give 128 + 20 = 148, and `at` moves on by 158
    // without a footer.
    const size_t size = (size_t{t[6]} << 21) | (size_t{t[7]} << 14) | (size_t{t[8]} << 7) | t[9];
    at += 10 + size + ((t[5] & 0x10) != 0 ? 10 : 0);
    if (at > head.size()) return SegmentFormat::kNone;
  }
  // The AC-3 test reads up to f[5], so six bytes must remain.
  if (head.size() - at < 6) return SegmentFormat::kNone;
  const uint8_t* f = &head[at];
  // The mask leaves out bit 3 and bit 0 of the second byte, so 0xF0, 0xF1, 0xF8 and 0xF9 all
  // match.
  if (f[0] == 0xFF && (f[1] & 0xF6) == 0xF0) return SegmentFormat::kAdts;  // layer 0
  if (f[0] == 0xFF && (f[1] & 0xE0) == 0xE0 && (f[1] & 0x06) != 0 && (f[2] & 0xF0) != 0xF0) {
    return SegmentFormat::kMp3;  // a layer, and a bitrate that is not "bad"
  }
  if (f[0] == 0x0B && f[1] == 0x77) {
    // The upper five bits: 0x40 gives 8 (AC-3), 0x80 gives 16 (E-AC-3); 17 and above is neither.
    const int bsid = f[5] >> 3;
    if (bsid <= 10) return SegmentFormat::kAc3;
    if (bsid <= 16) return SegmentFormat::kEac3;
  }
  return SegmentFormat::kNone;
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

namespace {

uint64_t readBig(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// One box of ISO base media bytes: its type and its payload.
struct Box {
  // Both members point into the parsed buffer, which must outlive the Box.
  std::string_view type;
  std::span<const uint8_t> body;
};

// The boxes one after the other in `bytes`; stops at the first that does
// not fit (a file cut short keeps what came before it).
std::vector<Box> boxesIn(std::span<const uint8_t> bytes) {
  std::vector<Box> boxes;
  size_t at = 0;
  while (bytes.size() - at >= 8) {
    uint64_t size = readBig(&bytes[at], 4);
    size_t header = 8;
    // Size 1 means that the real size follows the type as 64 bits; size 0 means that the box runs
    // to the end of the enclosing bytes.
    if (size == 1) {
      if (bytes.size() - at < 16) break;
      size = readBig(&bytes[at + 8], 8);
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    // A size below the header would make the payload length wrap. Comparing with the bytes left,
    // rather than adding to `at`, cannot overflow even for a huge 64-bit size.
    if (size < header || size > bytes.size() - at) break;
    boxes.push_back(Box{std::string_view(reinterpret_cast<const char*>(&bytes[at + 4]), 4),
                        bytes.subspan(at + header, static_cast<size_t>(size) - header)});
    at += static_cast<size_t>(size);
  }
  return boxes;
}

// Looks at direct children only and takes the first match; an empty box gives an empty span, not
// nullopt.
std::optional<std::span<const uint8_t>> child(std::span<const uint8_t> body, std::string_view type) {
  for (const Box& b : boxesIn(body)) {
    if (b.type == type) return b.body;
  }
  return std::nullopt;
}

// A full box's field after its version and flags: `v0` bytes into it in
// version 0, `v1` in version 1, `n` bytes long (`n1` in version 1).
std::optional<uint64_t> field(std::span<const uint8_t> body, size_t v0, size_t v1, size_t n,
                              size_t n1) {
  if (body.size() < 4) return std::nullopt;
  const bool one = body[0] == 1;
  const size_t at = 4 + (one ? v1 : v0);
  const size_t len = one ? n1 : n;
  if (body.size() < at + len) return std::nullopt;
  return readBig(&body[at], len);
}

}  // namespace

int64_t FirstVideoPtsOfMp4(std::span<const uint8_t> mp4) {
  std::optional<uint64_t> track;
  uint64_t timescale = 0;
  for (const Box& top : boxesIn(mp4)) {
    if (top.type == "moov") {
      for (const Box& trak : boxesIn(top.body)) {
        if (trak.type != "trak") continue;
        auto tkhd = child(trak.body, "tkhd");
        auto mdia = child(trak.body, "mdia");
        if (!tkhd || !mdia) continue;
        auto hdlr = child(*mdia, "hdlr");
        auto mdhd = child(*mdia, "mdhd");
        if (!hdlr || !mdhd || hdlr->size() < 12) continue;
        if (std::string_view(reinterpret_cast<const char*>(hdlr->data() + 8), 4) != "vide") continue;
        // Two time fields precede the wanted one, 4 bytes each in version 0 and 8 in version 1,
        // hence the offsets 8 and 16.
        track = field(*tkhd, 8, 16, 4, 4);
        // A timescale that cannot be read becomes 0, which keeps the fragment branch from dividing
        // by it.
        timescale = field(*mdhd, 8, 16, 4, 4).value_or(0);
        break;
      }
    } else if (top.type == "moof" && track && timescale > 0) {
      for (const Box& traf : boxesIn(top.body)) {
        if (traf.type != "traf") continue;
        auto tfhd = child(traf.body, "tfhd");
        auto tfdt = child(traf.body, "tfdt");
        // `track` holds a value here, so a tfhd too short to read compares unequal and is skipped.
        if (!tfhd || !tfdt || field(*tfhd, 0, 0, 4, 4) != track) continue;
        auto decode = field(*tfdt, 0, 0, 4, 8);
        if (!decode) return -1;
        // Whole seconds and the rest apart, so that nothing overflows;
        // the 33-bit clock wraps anyway.
        constexpr uint64_t kWrap = uint64_t{1} << 33;
        // With timescale 12800, a decode time of 19200 is 1 second and a rest of 6400 * 90000 /
        // 12800 = 45000, together 135000.
        const uint64_t seconds = (*decode / timescale) % kWrap;
        const uint64_t rest = (*decode % timescale) * 90000 / timescale;
        return static_cast<int64_t>((seconds * 90000 + rest) % kWrap);
      }
    }
  }
  return -1;
}

int64_t FirstVideoPts(std::span<const uint8_t> ts) {
  for (size_t at = 0; at + kTsPacket <= ts.size(); at += kTsPacket) {
    const uint8_t* p = ts.data() + at;
    if (p[0] != kTsSync) return -1;
    const bool unitStart = (p[1] & 0x40) != 0;
    const int adaptation = (p[3] >> 4) & 0x3;
    // Bit 0 of `adaptation` says that the packet has a payload, bit 1 that an adaptation field
    // comes before it.
    if (!unitStart || (adaptation & 0x1) == 0) continue;
    size_t payload = 4;
    // The length byte does not count itself: a length of 7 puts the payload at 4 + 1 + 7 = 12.
    if (adaptation & 0x2) payload += 1 + p[4];
    // The 14 bytes are 9 of PES header and 5 of timestamp. The check also keeps a large adaptation
    // length from leading reads out of the packet.
    if (payload + 14 > kTsPacket) continue;
    const uint8_t* pes = p + payload;
    // A PES start code of a video stream (0xE0 to 0xEF) with a PTS.
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[3] & 0xF0) != 0xE0) continue;
    if ((pes[7] & 0x80) == 0) continue;
    const uint8_t* t = pes + 9;
    // The 33 bits lie in groups of 3, 8, 7, 8 and 7, with marker bits masked or shifted out. For
    // 126000 the last three groups are 3, 216 and 48: 3 * 32768 + 216 * 128 + 48.
    return (int64_t{t[0] & 0x0E} << 29) | (int64_t{t[1]} << 22) | (int64_t{t[2] & 0xFE} << 14) |
           (int64_t{t[3]} << 7) | (t[4] >> 1);
  }
  return -1;
}

}  // namespace hlsfetch
