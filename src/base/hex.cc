

#include "base/hex.h"

#include <cstdio>

namespace hlsfetch {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names the character that starts at text[i] for an error message:
// "U+0078 'x'" for printable ASCII, "U+0007" for a control character, the
// code point and the character for a whole UTF-8 sequence, and the byte in
// hex when it starts no valid sequence.
std::string DescribeChar(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  char buf[32];
  uint8_t c = byte(i);
  if (c < 0x80) {
    if (c >= 0x20 && c < 0x7F) {
      std::snprintf(buf, sizeof buf, "U+%04X '%c'", c, c);
    } else {
      std::snprintf(buf, sizeof buf, "U+%04X", c);
    }
    return buf;
  }
  size_t len = c >= 0xF0 && c <= 0xF4  ? 4
               : c >= 0xE0             ? 3
               : c >= 0xC2 && c < 0xE0 ? 2
                                       : 0;
  uint32_t cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : c & 0x1Fu;
  bool valid = len > 0 && i + len <= text.size();
  for (size_t k = 1; valid && k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) valid = false;
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (valid && ((len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) ||
                (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
    valid = false;
  }
  if (!valid) {
    std::snprintf(buf, sizeof buf, "0x%02x", c);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  if (cp < 0xA0) return buf;  // C1 control characters are not shown
  return std::string(buf) + " '" + std::string(text.substr(i, len)) + "'";
}

}  // namespace

std::expected<std::vector<uint8_t>, Error> DecodeHex(std::string_view text) {
  // A bad character is reported before an odd length, so the whole text is
  // scanned first.
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) {
      return std::unexpected(
          Error::New("invalid byte: " + DescribeChar(text, i)));
    }
  }
  if (text.size() % 2 != 0) {
    return std::unexpected(Error::New("odd length hex string"));
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(
        static_cast<uint8_t>(HexValue(text[i]) << 4 | HexValue(text[i + 1])));
  }
  return out;
}

std::string EncodeHex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace hlsfetch
