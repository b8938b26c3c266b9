#include "net/rate_limit.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

using Clock = RateLimit::Clock;
using std::chrono::nanoseconds;

TEST(ParseRateTest, Forms) {
  static const struct {
    const char* text;
    int64_t want;      // 0: refused
    const char* error;  // the refusal's text
  } cases[] = {
      {"200000", 200000, ""},
      {"500K", 500 * 1024, ""},
      {"500k", 500 * 1024, ""},
      {"2M", 2 * 1024 * 1024, ""},
      {"1.5M", 3 * 512 * 1024, ""},
      {"0.5K", 512, ""},
      {"1", 1, ""},
      {"1024G", 0, "want a number of bytes with an optional K or M"},
      {"", 0, "want a number of bytes with an optional K or M"},
      {"K", 0, "want a number of bytes with an optional K or M"},
      {"1e6", 0, "want a number of bytes with an optional K or M"},
      {"inf", 0, "want a number of bytes with an optional K or M"},
      {"1.2.3", 0, "want a number of bytes with an optional K or M"},
      {" 5", 0, "want a number of bytes with an optional K or M"},
      {"0", 0, "must be more than 0"},
      {"0.4", 0, "must be more than 0"},
      {"-5K", 0, "must be more than 0"},
      {"2000000M", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseRate(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Transfers drawing on one bucket as fast as it lets them, on a clock of
// the test's own: each takes its chunk, or comes back when told.
struct Draw {
  Clock::time_point at;
  size_t bytes;
};

std::vector<Draw> drawAll(RateLimit& limit, Clock::time_point& now,
                          const std::vector<size_t>& chunks, int64_t total) {
  using Next = std::pair<Clock::time_point, size_t>;  // when, which transfer
  std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
  for (size_t i = 0; i < chunks.size(); ++i) next.emplace(now, i);
  std::vector<Draw> draws;
  int64_t taken = 0;
  while (taken < total) {
    auto [at, i] = next.top();
    next.pop();
    now = at;
    nanoseconds wait = limit.Take(chunks[i]);
    if (wait.count() == 0) {
      draws.push_back({now, chunks[i]});
      taken += static_cast<int64_t>(chunks[i]);
      // The next network read comes a moment later.
      next.emplace(now + std::chrono::microseconds(50), i);
    } else {
      EXPECT_GT(wait.count(), 0);
      next.emplace(now + wait, i);
    }
  }
  return draws;
}

// The most bytes any stretch of `window` lets through.
int64_t busiestWindow(const std::vector<Draw>& draws, Clock::duration window) {
  int64_t most = 0;
  int64_t sum = 0;
  size_t first = 0;
  for (const Draw& d : draws) {
    sum += static_cast<int64_t>(d.bytes);
    while (d.at - draws[first].at >= window) sum -= static_cast<int64_t>(draws[first++].bytes);
    most = std::max(most, sum);
  }
  return most;
}

// However many transfers draw, in whatever chunks (larger than the bucket
// too), no second carries more than the rate and the bucket's depth, and
// the whole takes its time at the rate.
TEST(RateLimitTest, NoWindowAboveTheRate) {
  constexpr int64_t kRate = 1024 * 1024;
  const struct {
    std::vector<size_t> chunks;
  } cases[] = {
      {{16 * 1024}},
      {{16 * 1024, 16 * 1024, 16 * 1024, 16 * 1024}},
      {{1024, 100 * 1024, 7777, 64 * 1024, 3000, 128 * 1024, 50}},
      // Larger than the bucket: each waits for a full one and leaves a debt.
      {{300 * 1024}, },
      {{300 * 1024, 1024}},
  };
  for (const auto& c : cases) {
    Clock::time_point now{};
    RateLimit limit(kRate, 4, [&now] { return now; });
    const Clock::time_point start = now;
    const int64_t total = 10 * kRate;
    std::vector<Draw> draws = drawAll(limit, now, c.chunks, total);
    const size_t largest = *std::ranges::max_element(c.chunks);
    const int64_t bound =
        kRate + static_cast<int64_t>(std::max(limit.depth(), largest));
    EXPECT_LE(busiestWindow(draws, std::chrono::seconds(1)), bound) << c.chunks.size();
    EXPECT_LE(busiestWindow(draws, std::chrono::seconds(1)), kRate * 5 / 4 + 200 * 1024)
        << c.chunks.size();
    // The last draw comes no sooner than the rate allows for what came
    // before it, and not much later.
    const double seconds = std::chrono::duration<double>(draws.back().at - start).count();
    const double before = static_cast<double>(total - static_cast<int64_t>(draws.back().bytes));
    EXPECT_GE(seconds, (before - static_cast<double>(limit.depth())) / kRate) << c.chunks.size();
    EXPECT_LE(seconds, before / kRate + 1.0) << c.chunks.size();
  }
}

// Idle time fills the bucket to its depth and no further: a pause is no
// credit for a burst after it.
TEST(RateLimitTest, IdleTimeFillsOnlyTheDepth) {
  Clock::time_point now{};
  RateLimit limit(8 * 1024 * 1024, 1, [&now] { return now; });
  ASSERT_EQ(limit.depth(), size_t{1024 * 1024});
  // It starts empty.
  nanoseconds first = limit.Take(1024);
  EXPECT_NEAR(std::chrono::duration<double>(first).count(), 1024.0 / (8 << 20), 1e-6);
  now += std::chrono::seconds(10);
  EXPECT_EQ(limit.Take(limit.depth()).count(), 0);
  EXPECT_GT(limit.Take(1).count(), 0);
  // The wait it names is the one that fills what was asked for.
  nanoseconds wait = limit.Take(512 * 1024);
  EXPECT_NEAR(std::chrono::duration<double>(wait).count(), 1.0 / 16, 1e-6);
  now += wait;
  EXPECT_EQ(limit.Take(512 * 1024).count(), 0);
}

TEST(RateLimitTest, BuffersShrinkWithTheRateAndStreams) {
  EXPECT_EQ(RateLimit(1024 * 1024, 1).socketBuffer(), 64 * 1024);
  EXPECT_EQ(RateLimit(1024 * 1024, 4).socketBuffer(), 16 * 1024);
  EXPECT_EQ(RateLimit(1024, 1).socketBuffer(), 4 * 1024);
  EXPECT_EQ(RateLimit(1024, 1).depth(), size_t{1024});
  EXPECT_EQ(RateLimit(int64_t{1} << 40, 1).socketBuffer(), 4 * 1024 * 1024);
}

}  // namespace
}  // namespace hlsfetch
