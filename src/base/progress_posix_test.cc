#include "base/progress.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

// Not a terminal: the line never starts and nothing is written.
TEST(ProgressTest, InactiveWithoutTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Progress p;
  p.Start(fds[1]);
  EXPECT_FALSE(p.active());
  p.SetTotal(3);
  p.AddBytes(100);
  p.SegmentDone();
  p.Stop();
  ::close(fds[1]);
  char buf[16];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace hlsfetch
