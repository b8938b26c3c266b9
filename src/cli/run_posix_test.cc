// The run's settings on POSIX alone: '\' is no separator there.

#include "cli/run.h"

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

TEST(RunPosixTest, BaseURLForTakesBackslashAsAName) {
  EXPECT_EQ(BaseURLFor("C:\\media\\list.m3u8", ""), "");
}

}  // namespace
}  // namespace hlsfetch
