

/*
 * Escapes strings for display in one pass, with Utf8Len finding the multi-byte sequences that are
 * copied whole. Quote adds double quotes and backslash escapes, while Printable adds no quotes and
 * writes %XX. A byte that starts no accepted sequence is escaped alone, and the pass resumes at
 * the next byte.
 */
#include "base/quote.h"

#include <algorithm>
#include <cstdint>

namespace hlsfetch {

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0.
static size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // Keeps the reads below inside `s`: E2 82 at the very end needs three bytes, so it gives 0.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong three- and four-byte forms, surrogates, and beyond U+10FFFF.
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<uint8_t>(s[i]);
    // Each `continue` here moves the for loop on, skipping the general handling below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (size_t n = c >= 0x80 ? Utf8Len(s, i) : 0; n > 0) {
      out.append(s.substr(i, n));
      // The loop's own ++i adds the last step.
      i += n - 1;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += '"';
  return out;
}

std::string Printable(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  auto escape = [&out](uint8_t c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<uint8_t>(s[i]);
    // A percent sign passes too, so %41 in a URL is not encoded again.
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    const size_t n = c >= 0x80 ? Utf8Len(s, i) : 0;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<uint8_t>(s[i + 1]) < 0xA0;
    if (n == 0 || c1) {
      // With n == 0 one byte is escaped; a C1 control has both escaped, so C2 9B becomes %C2%9B.
      for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) escape(static_cast<uint8_t>(s[i + k]));
      i += std::max<size_t>(n, 1) - 1;
      continue;
    }
    out.append(s.substr(i, n));
    i += n - 1;
  }
  return out;
}

}  // namespace hlsfetch
