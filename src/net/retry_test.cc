#include "net/retry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace hlsfetch {
namespace {

// The backoff after the failed attempt number `retry`: [lowest, highest].
std::pair<std::chrono::milliseconds, std::chrono::milliseconds> Backoff(int64_t retry) {
  const std::chrono::milliseconds full(int64_t{500} << std::min<int64_t>(retry, 4));
  return {full * 3 / 4, full};
}

// The number of attempts is -retry + 1, whatever went wrong; a canceled
// attempt is never retried.
TEST(RetryPolicyTest, Attempts) {
  const Error x = Error::New("x");
  const Error noSpace = ErrnoError("write", "/t/1.tmp", ENOSPC);
  const Error noQuota = ErrnoError("write", "/t/1.tmp", EDQUOT);
  const Error tooLarge = ErrnoError("write", "/t/1.tmp", EFBIG);
  const struct {
    const char* name;
    Error failure;
    int64_t retry, maxRetry;
    bool again;
  } cases[] = {
      {"network", Error::OfKind(ErrorKind::kNetwork, x), 0, 3, true},
      {"network, third", Error::OfKind(ErrorKind::kNetwork, x), 2, 3, true},
      {"network, last", Error::OfKind(ErrorKind::kNetwork, x), 3, 3, false},
      {"http, -retry 0", Error::Http("x", HttpAnswer{404, "", {}}), 0, 0, false},
      {"http", Error::Http("x", HttpAnswer{404, "", {}}), 0, 1, true},
      {"local file", Error::OfKind(ErrorKind::kLocalFile, x), 0, 1, true},
      {"store, last", Error::OfKind(ErrorKind::kStore, x), 1, 1, false},
      {"store", Error::OfKind(ErrorKind::kStore, tooLarge), 0, 1, true},
      {"no space", Error::OfKind(ErrorKind::kStore, noSpace), 0, 5, false},
      {"no quota, wrapped", Error::Wrap("seg 1", Error::OfKind(ErrorKind::kStore, noQuota)), 0,
       5, false},
      {"decryption", Error::OfKind(ErrorKind::kDecryption, x), 0, 5, true},
      {"canceled", ErrCanceled, 0, 5, false},
      {"canceled, wrapped", Error::Wrap("Get \"u\"", ErrCanceled), 0, 5, false},
      {"no kind: a parser's", x, 0, 5, false},
      {"-retry -1", Error::OfKind(ErrorKind::kNetwork, x), 0, -1, false},
  };
  for (const auto& c : cases) {
    RetryDecision d = RetryPolicy(c.failure, c.retry, c.maxRetry);
    EXPECT_EQ(d.again, c.again) << c.name;
  }
}

// Without a Retry-After to follow, the wait doubles from 0.5 s to 8 s,
// each shortened by up to a quarter at random.
TEST(RetryPolicyTest, WaitsDoubleWithJitter) {
  for (int64_t retry : {0, 1, 2, 3, 4, 5, 40}) {
    auto [lowest, highest] = Backoff(retry);
    std::set<int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      RetryDecision d =
          RetryPolicy(Error::OfKind(ErrorKind::kNetwork, Error::New("x")), retry, 100);
      ASSERT_TRUE(d.again);
      ASSERT_GE(d.wait, lowest) << retry;
      ASSERT_LE(d.wait, highest) << retry;
      seen.insert(d.wait.count());
    }
    EXPECT_GT(seen.size(), 10u) << "no jitter after attempt " << retry;
  }
}

// A 429 or 503 says how long to wait, in seconds or as a date, up to 60 s;
// other answers, and values that do not read, get the usual wait.
TEST(RetryPolicyTest, RetryAfter) {
  using std::chrono::milliseconds;
  const auto answered = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) +
                        std::chrono::hours(6) + std::chrono::milliseconds(400);
  static const struct {
    long status;
    const char* header;
    int64_t want;  // ms; -1: the backoff after attempt 1
  } cases[] = {
      {429, "1", 1000},
      {503, "7", 7000},
      {429, " 12 ", 12000},
      {503, "0", 0},
      {429, "60", 60000},
      {503, "61", 60000},
      {429, "86400000000", 60000},
      {429, "Wed, 16 Dec 2026 06:00:30 GMT", 30000},
      {503, "Wednesday, 16-Dec-26 06:00:05 GMT", 5000},
      {429, "Wed Dec 16 06:00:09 2026", 9000},
      {429, "Wed, 16 Dec 2026 07:00:00 GMT", 60000},
      {503, "Wed, 16 Dec 2026 05:59:00 GMT", 0},
      {429, "", -1},
      {429, "soon", -1},
      {429, "-5", -1},
      {429, "1.5", -1},
      {503, "Wed, 31 Feb 2026 06:00:30 GMT", -1},
      {500, "5", -1},
      {404, "5", -1},
  };
  for (const auto& c : cases) {
    Error failure = Error::Http("x", HttpAnswer{c.status, c.header, answered});
    RetryDecision d = RetryPolicy(failure, 1, 3);
    EXPECT_TRUE(d.again) << c.status << " " << c.header;
    if (c.want >= 0) {
      EXPECT_EQ(d.wait, milliseconds(c.want)) << c.status << " " << c.header;
    } else {
      EXPECT_GE(d.wait, Backoff(1).first) << c.status << " " << c.header;
      EXPECT_LE(d.wait, Backoff(1).second) << c.status << " " << c.header;
    }
  }
  // No wait matters after the last attempt.
  EXPECT_FALSE(RetryPolicy(Error::Http("x", HttpAnswer{429, "5", {}}), 3, 3).again);
}

// What no retry cures: a refusal of the request as it stands (4xx, but
// the three that ask to be asked again) and a failure told so where it was
// found (a certificate), through any wrapper.
TEST(RetryPolicyTest, Incurable) {
  const Error told = Error::WithCause("SSL certificate problem: self-signed certificate",
                                      ErrIncurable);
  const struct {
    const char* name;
    Error failure;
    bool incurable;
  } cases[] = {
      {"400", Error::Http("x", HttpAnswer{400, "", {}}), true},
      {"401", Error::Http("x", HttpAnswer{401, "", {}}), true},
      {"403", Error::Http("x", HttpAnswer{403, "", {}}), true},
      {"404", Error::Http("x", HttpAnswer{404, "", {}}), true},
      {"410", Error::Http("x", HttpAnswer{410, "", {}}), true},
      {"499", Error::Http("x", HttpAnswer{499, "", {}}), true},
      {"408", Error::Http("x", HttpAnswer{408, "", {}}), false},
      {"425", Error::Http("x", HttpAnswer{425, "", {}}), false},
      {"429", Error::Http("x", HttpAnswer{429, "", {}}), false},
      {"500", Error::Http("x", HttpAnswer{500, "", {}}), false},
      {"503", Error::Http("x", HttpAnswer{503, "", {}}), false},
      {"206", Error::Http("x", HttpAnswer{206, "", {}}), false},
      {"told, as the client gives it",
       Error::OfKind(ErrorKind::kNetwork, Error::Wrap("Get \"u\"", told)), true},
      {"told, in an attempt's line",
       Error::OfKind(ErrorKind::kNetwork, Error::WithCause("download map 0 error", told)), true},
      {"network", Error::OfKind(ErrorKind::kNetwork, Error::New("connection refused")), false},
      {"same text, not told", Error::New("SSL certificate problem: self-signed certificate"),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(Incurable(c.failure), c.incurable) << c.name;
}

class WithRetriesTest : public testing_support::LogCaptureTest {};

// The lines of a request that fails, then passes: each failed attempt that
// is followed by another on logErr, "retry <what>: <n>" before it; the
// waits as the policy says. A failure that is not retried comes back as
// it is, without a line.
TEST_F(WithRetriesTest, LinesAndOutcome) {
  const struct {
    const char* name;
    std::vector<Error> attempts;  // none: success
    int64_t retry;
    std::string want;  // the outcome's text
    std::vector<std::string> out, err;
    size_t waits;
    bool stopWhenIncurable = false;
  } cases[] = {
      {"first time", {Error()}, 3, "", {}, {}, 0},
      {"503 with Retry-After, then good",
       {Error::Http("refused", HttpAnswer{503, "2", {}}), Error()},
       3,
       "",
       {"retry key: 1"},
       {"download key from u error: refused"},
       1},
      {"every attempt fails",
       {Error::OfKind(ErrorKind::kNetwork, Error::New("a")),
        Error::OfKind(ErrorKind::kNetwork, Error::New("b"))},
       1,
       "b",
       {"retry key: 1"},
       {"download key from u error: a"},
       1},
      {"not retried", {Error::New("bad playlist")}, 3, "bad playlist", {}, {}, 0},
      {"canceled", {Error::Wrap("Get", ErrCanceled)}, 3, "canceled", {}, {}, 0},
      // The run's own requests give up on what no retry cures; a segment
      // is tried as -retry says.
      {"403, stopped", {Error::Http("denied", HttpAnswer{403, "", {}})}, 3, "denied", {}, {}, 0,
       true},
      {"certificate, stopped",
       {Error::OfKind(ErrorKind::kNetwork, Error::WithCause("untrusted", ErrIncurable))},
       3,
       "untrusted",
       {},
       {},
       0,
       true},
      {"403, tried again",
       {Error::Http("denied", HttpAnswer{403, "", {}}),
        Error::Http("denied again", HttpAnswer{403, "", {}})},
       1,
       "denied again",
       {"retry key: 1"},
       {"download key from u error: denied"},
       1},
      {"429, stopping on the incurable",
       {Error::Http("slow down", HttpAnswer{429, "", {}}), Error()},
       3,
       "",
       {"retry key: 1"},
       {"download key from u error: slow down"},
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLogs();
    std::vector<std::chrono::milliseconds> waits;
    RetryOptions options;
    options.retry = c.retry;
    options.what = "key";
    options.lineStart = "download key from u error: ";
    options.stopWhenIncurable = c.stopWhenIncurable;
    options.wait = [&](std::chrono::milliseconds d, const std::stop_token&) {
      waits.push_back(d);
      return true;
    };
    size_t next = 0;
    Error err = WithRetries(options, [&] { return c.attempts.at(next++); });
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(next, c.attempts.size());
    EXPECT_EQ(OutLines(), c.out);
    EXPECT_EQ(ErrLines(), c.err);
    EXPECT_EQ(waits.size(), c.waits);
    if (c.name == std::string("503 with Retry-After, then good")) {
      EXPECT_EQ(waits.at(0), std::chrono::seconds(2));
    }
  }
}

// A stop ends it before an attempt and during a wait.
TEST_F(WithRetriesTest, StopEndsIt) {
  std::stop_source stop;
  RetryOptions options;
  options.stop = stop.get_token();
  int attempts = 0;
  options.wait = [&](std::chrono::milliseconds, const std::stop_token& token) {
    stop.request_stop();
    return !token.stop_requested();
  };
  Error err = WithRetries(options, [&] {
    ++attempts;
    return Error::OfKind(ErrorKind::kNetwork, Error::New("down"));
  });
  EXPECT_TRUE(err.Is(ErrCanceled));
  EXPECT_EQ(attempts, 1);
  err = WithRetries(options, [&] {
    ++attempts;
    return Error();
  });
  EXPECT_TRUE(err.Is(ErrCanceled));
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace hlsfetch
