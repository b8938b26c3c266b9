/*
 * Runs a request's attempts in a loop and decides after each failure whether and when to try
 * again. WithRetries makes the attempt, checks for a stop, optionally ends on an incurable
 * failure, then asks RetryPolicy, which weighs the error's kind, the attempt number and a server's
 * Retry-After. The order matters, since a 4xx refusal counts as retryable to the policy and only
 * the earlier incurable check ends it at once.
 */
#include "net/retry.h"

#include <algorithm>
#include <cinttypes>
#include <random>

#include "base/log.h"
#include "base/sleep.h"
#include "net/retry_after.h"

namespace hlsfetch {

namespace {

bool retried(const Error& failure) {
  switch (failure.kind()) {
    case ErrorKind::kNetwork:
    case ErrorKind::kHttpStatus:
    case ErrorKind::kLocalFile:
    case ErrorKind::kDecryption:
      return true;
    case ErrorKind::kStore:
      return !failure.NoSpace();
    case ErrorKind::kCanceled:
    case ErrorKind::kOther:
      return false;
  }
  return false;
}

}  // namespace

const Error ErrIncurable = Error::New("no retry cures this failure");

bool Incurable(const Error& failure) {
  if (failure.Is(ErrIncurable)) return true;
  if (failure.kind() != ErrorKind::kHttpStatus) return false;
  const long status = failure.answer().status;
  return status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
}

RetryDecision RetryPolicy(const Error& failure, int64_t retry, int64_t maxRetry) {
  using std::chrono::milliseconds;
  if (!retried(failure)) return {};
  // With maxRetry 3, retry 2 gives 3 > 3 and goes on, while retry 3 gives 4 > 3 and stops.
  if (retry + 1 > maxRetry) return {};
  const HttpAnswer& answer = failure.answer();
  if (failure.kind() == ErrorKind::kHttpStatus && (answer.status == 429 || answer.status == 503)) {
    if (auto asked = ParseRetryAfter(answer.retryAfter, answer.answeredAt)) {
      return RetryDecision{true, std::min<milliseconds>(*asked, kMaxRetryAfter)};
    }
  }
  // The clamp bounds the shift, so retry 40 still gives 500 << 4 = 8000 ms instead of overflowing.
  const int64_t doublings = std::clamp<int64_t>(retry, 0, 4);
  const int64_t full = int64_t{500} << doublings;
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::minstd_rand random(std::random_device{}());
  // Both ends are included: retry 1 gives full 1000, a cut of 0 to 250 and a wait of 750 to 1000
  // ms.
  std::uniform_int_distribution<int64_t> cut(0, full / 4);
  return RetryDecision{true, milliseconds(full - cut(random))};
}

Error WithRetries(const RetryOptions& options, const std::function<Error()>& attempt) {
  for (int64_t retry = options.attemptsBefore;; ++retry) {
    if (options.stop.stop_requested()) return ErrCanceled;
    if (retry > 0 && CurrentConsoleMode() == ConsoleMode::kJson) {
      WriteEvent("retry", [&](JsonWriter& w) {
        w.Key("what").String(options.what).Key("attempt").Int(retry);
      });
    } else if (retry > 0) {
      logger.Printf("retry %s: %" PRId64, options.what.c_str(), retry);
    }
    Error failure = attempt();
    if (!failure) return Error();
    // A stop requested during the attempt hides its error, so the caller sees a cancellation.
    if (failure.kind() == ErrorKind::kCanceled || options.stop.stop_requested()) {
      return ErrCanceled;
    }
    if (options.stopWhenIncurable && Incurable(failure)) return failure;
    const RetryDecision next = RetryPolicy(failure, retry, options.retry);
    if (!next.again || (options.gone && options.gone())) return failure;
    logErr.Output(options.lineStart + failure.message());
    const bool waited = options.wait ? options.wait(next.wait, options.stop)
                                     : SleepFor(next.wait, options.stop);
    if (!waited) return ErrCanceled;
  }
}

}  // namespace hlsfetch
