/*
 * Checks decoding against a table of texts with either the bytes or the exact error wanted, then
 * encodes every byte value and decodes it again.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hlsfetch {
namespace {

TEST(HexTest, Decode) {
  // The non-ASCII rows cover both ways of naming a character: c3 a9 is a whole sequence, (3 << 6)
  // | 0x29 = U+00E9, while ff starts none and a lone c3 lacks its second byte, so these are shown
  // as raw bytes.
  static const struct {
    std::string text;
    std::vector<uint8_t> want;
    const char* err;  // nullptr when decoding succeeds
  } cases[] = {
      {"", {}, nullptr},
      {"00ff10", {0x00, 0xff, 0x10}, nullptr},
      {"AbCdEF", {0xab, 0xcd, 0xef}, nullptr},
      {"abc", {}, "odd length hex string"},
      {"0x00", {}, "invalid byte: U+0078 'x'"},
      // A bad character wins over an odd length, wherever it stands.
      {"abx", {}, "invalid byte: U+0078 'x'"},
      {"000000g", {}, "invalid byte: U+0067 'g'"},
      {"00 11", {}, "invalid byte: U+0020 ' '"},
      {"0-", {}, "invalid byte: U+002D '-'"},
      {"zq", {}, "invalid byte: U+007A 'z'"},
      {"a\x07", {}, "invalid byte: U+0007"},
      {"0\xc3\xa9", {}, "invalid byte: U+00E9 '\xc3\xa9'"},
      {"0\xe2\x82\xac", {}, "invalid byte: U+20AC '\xe2\x82\xac'"},
      {"0\xff", {}, "invalid byte: 0xff"},
      {"\xc3", {}, "invalid byte: 0xc3"},
  };
  for (const auto& c : cases) {
    auto got = DecodeHex(c.text);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.err) << c.text;
    }
  }
}

TEST(HexTest, EncodeRoundTrips) {
  std::vector<uint8_t> all;
  // The counter is an int because a uint8_t would wrap to 0 and never reach 256.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  std::string text = EncodeHex(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 6), "fdfeff");
  EXPECT_EQ(DecodeHex(text).value(), all);
  EXPECT_EQ(EncodeHex({}), "");
}

}  // namespace
}  // namespace hlsfetch
