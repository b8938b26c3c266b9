#include "net/retry_after.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

// The value forms HTTP allows, and near misses that must not read as a
// wait (the caller's own wait then applies).
TEST(RetryAfterTest, Forms) {
  using namespace std::chrono;
  const sys_seconds now = sys_days(year(1994) / 11 / 6) + hours(8) + minutes(49) + seconds(7);
  static const struct {
    const char* value;
    int64_t want;  // seconds; -1: nothing
  } cases[] = {
      {"120", 120},
      {"0", 0},
      {"\t3 ", 3},
      {"99999999999999999999999", int64_t{1} << 32},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 30},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 30},
      {"Sun Nov  6 08:49:37 1994", 30},
      {"Sun Nov 16 08:49:37 1994", 10 * 86400 + 30},
      {"Sun, 06 Nov 1994 08:48:37 GMT", 0},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      // A century from the two digits: 94 is 1994, 05 is 2005.
      {"Saturday, 05-Nov-05 08:49:37 GMT", -2},
      {"", -1},
      {"-1", -1},
      {"1e3", -1},
      {"12 s", -1},
      {"Sun, 06 nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 06 Nov 1994 08:49:37", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 30 Feb 1994 08:49:37 GMT", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"06 Nov 1994 08:49:37 GMT", -1},
  };
  for (const auto& c : cases) {
    std::optional<seconds> got = ParseRetryAfter(c.value, now);
    if (c.want == -1) {
      EXPECT_FALSE(got) << c.value;
    } else if (c.want == -2) {
      ASSERT_TRUE(got) << c.value;
      // 2005 is ahead of 1994: about eleven years.
      EXPECT_GT(*got, hours(24 * 365 * 10)) << c.value;
    } else {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(got->count(), c.want) << c.value;
    }
  }
}

}  // namespace
}  // namespace hlsfetch
