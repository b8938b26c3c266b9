#include "base/sleep.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

using namespace std::chrono_literals;

// A stop on either token ends the sleep: one requested before, or one
// requested from another thread while it sleeps (an hour, which a test
// that hangs would show).
TEST(SleepTest, AStopEndsIt) {
  std::stop_source before;
  before.request_stop();
  EXPECT_FALSE(SleepFor(1h, before.get_token()));
  EXPECT_FALSE(SleepFor(1h, {}, before.get_token()));

  for (int which : {0, 1}) {
    std::stop_source a, b;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);
      (which == 0 ? a : b).request_stop();
    });
    EXPECT_FALSE(SleepFor(1h, a.get_token(), b.get_token())) << which;
  }
}

// Without a stop, the whole time passes; tokens without a stop state are
// fine.
TEST(SleepTest, TheWholeTimeWithoutAStop) {
  std::stop_source unused;
  EXPECT_TRUE(SleepFor(1ms, unused.get_token()));
  EXPECT_TRUE(SleepFor(0ms, {}, {}));
  EXPECT_TRUE(SleepFor(-5ms, {}));
}

}  // namespace
}  // namespace hlsfetch
