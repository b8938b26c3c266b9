// The run's settings on Windows: a local playlist's directory ends at
// either separator, a URL's at '/' alone.

#include "cli/run.h"

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

TEST(RunWinTest, BaseURLForLocalPaths) {
  static const struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"C:\\media\\list.m3u8", "C:\\media\\"},
      {"C:/media/v/list.m3u8", "C:/media/v/"},
      {"D:\\a/b\\list.m3u8", "D:\\a/b\\"},
      {"dir\\list.m3u8", "dir\\"},
      {"\\\\server\\share\\list.m3u8", "\\\\server\\share\\"},
      {"list.m3u8", ""},
      {"https://host/a\\b/list.m3u8?t=c\\d", "https://host/a\\b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseURLFor(c.input, ""), c.want) << c.input;
}

}  // namespace
}  // namespace hlsfetch
