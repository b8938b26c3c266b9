#include "base/progress.h"

#include <string>

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

using std::chrono::milliseconds;

TEST(ProgressTest, Format) {
  static const struct {
    Progress::Snapshot s;
    int width;
    const char* want;
  } cases[] = {
      {{0, 20, 0, 0, milliseconds(0)}, 200,
       "0/20 segments  0 B  0 B/s  elapsed 0:00  left --:--"},
      {{5, 20, 3 * 1024 * 1024 + 512 * 1024, 1536.0 * 1024, milliseconds(10400)}, 200,
       "5/20 segments  3.5 MiB  1.5 MiB/s  elapsed 0:10  left 0:31"},
      {{1, 3, 1023, 1023, milliseconds(3600 * 1000 + 61 * 1000)}, 200,
       "1/3 segments  1023 B  1023 B/s  elapsed 1:01:01  left 2:02:02"},
      {{7, 7, int64_t{5} << 40, 0, milliseconds(59999)}, 200,
       "7/7 segments  5.0 TiB  0 B/s  elapsed 0:59  left 0:00"},
      // A run under -rate names its cap beside the speed.
      {{5, 20, 2 * 1024 * 1024, 1000.0 * 1024, milliseconds(2000), 1024 * 1024}, 200,
       "5/20 segments  2.0 MiB  1000.0 KiB/s (capped at 1.0 MiB/s)  elapsed 0:02  left 0:06"},
      // Cut to the terminal's width less one, so that it never wraps.
      {{0, 20, 0, 0, milliseconds(0)}, 14, "0/20 segments"},
      {{0, 20, 0, 0, milliseconds(0)}, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Progress::Format(c.s, c.width), c.want) << c.want;
  }
}

}  // namespace
}  // namespace hlsfetch
