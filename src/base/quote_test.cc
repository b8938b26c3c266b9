#include "base/quote.h"

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

// What a terminal would act on becomes %XX; text, UTF-8 included, stays.
TEST(QuoteTest, Printable) {
  static const struct {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"https://h/a b/seg.ts?x=%41", "https://h/a b/seg.ts?x=%41"},
      {"\x1b]0;title\x07", "%1B]0;title%07"},
      {"a\nb\rc\td", "a%0Ab%0Dc%09d"},
      {std::string_view("nul\0byte", 8), "nul%00byte"},
      {"del\x7f", "del%7F"},
      // C1 controls (U+0080 to U+009F) as UTF-8, and the raw 8-bit CSI.
      {"\xc2\x9b" "2J \x9b" "2J", "%C2%9B2J %9B2J"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x8e\xac",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x8e\xac"},
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form.
      {"\x80 \xe2\x82 \xc0\xaf", "%80 %E2%82 %C0%AF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.text), c.want) << Quote(c.text);
}

}  // namespace
}  // namespace hlsfetch
