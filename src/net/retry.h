#pragma once

// How a run tries a request again: the wait after each failed attempt and
// when to give up, for segments, maps, playlists and keys alike.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace hlsfetch {

// What to do after a failed attempt.
struct RetryDecision {
  bool again = false;
  std::chrono::milliseconds wait{0};  // before the next attempt
};

// The longest a Retry-After header makes the run wait.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// The cause of a request's failure that no further attempt can cure: a
// certificate or a host name that did not verify, a scheme the client does
// not speak. Told where the failure is found (transfer, client) with
// Error::WithCause, so its text does not show; recognised with Is().
extern const Error ErrIncurable;

// True for a failure that another attempt would only repeat: its cause is
// ErrIncurable, or the server answered 4xx but 408, 425 or 429 (it refuses
// the request as it stands; those three ask to be asked again).
bool Incurable(const Error& failure);

// The retry policy. `retry` is the number of the attempt that just failed
// (0 for the first), `maxRetry` the -retry value: a request gets at most
// maxRetry + 1 attempts (none when it is negative). The failure's kind
// decides: a network, HTTP status, local file, store or decryption failure
// is tried again; a canceled attempt, a write that found no space (the disk
// or the quota is full: another attempt would fail the same way after
// wasting the wait) and a failure of no known kind are not.
//
// The wait before the next attempt doubles from 0.5 s up to 8 s (0.5, 1,
// 2, 4, 8, 8, ... s), each shortened by a random amount of up to a quarter,
// so that requests that failed together do not come back together. A 429
// or 503 answer whose Retry-After header reads (seconds or an HTTP-date)
// waits what it says instead, at most kMaxRetryAfter. Any thread.
RetryDecision RetryPolicy(const Error& failure, int64_t retry, int64_t maxRetry);

// How to wait between attempts: true when the whole wait passed, false
// when `stop` ended it.
using WaitFunction = std::function<bool(std::chrono::milliseconds, const std::stop_token&)>;

struct RetryOptions {
  int64_t retry = 3;  // -retry
  // How the request is named in "retry <what>: <n>": "seg 4", "playlist".
  std::string what;
  // What a failed attempt's line says before its error's text ("download
  // key from <url> error: "); empty when the errors are whole lines.
  std::string lineStart;
  std::stop_token stop{};
  // The wait between attempts; null waits for real (SleepFor).
  WaitFunction wait{};
  // Asked after a failed attempt: true when what is asked for is gone for
  // good (a recording's segment that left the playlist), so that no
  // further attempt is made.
  std::function<bool()> gone{};
  // Whether an incurable failure (Incurable) ends the attempts at once:
  // set for the run's own requests (playlists, keys, maps); a segment is
  // tried as -retry says whatever failed.
  bool stopWhenIncurable = false;
  // Attempts made before these, elsewhere: they count against `retry`, in
  // the numbers of the "retry" lines and in the waits.
  int64_t attemptsBefore = 0;
};

// One attempt only: for what is not the run's own (tests, tools).
inline RetryOptions OneAttempt() {
  RetryOptions options;
  options.retry = 0;
  return options;
}

// Runs `attempt` until it succeeds or RetryPolicy gives up. An attempt
// returns none on success, else an error whose message is the whole line
// that tells what went wrong. The line of a failed attempt that is followed
// by another goes to logErr, then "retry <what>: <n>" to logger before the
// attempt number n; the line of the last failed attempt is the caller's to
// show, in the words of its own step. With options.stopWhenIncurable, an
// incurable failure is that last attempt. Returns none, ErrCanceled once
// options.stop is requested (before an attempt or during a wait, or when
// an attempt failed as canceled), or the last attempt's error. Any thread.
[[nodiscard]] Error WithRetries(const RetryOptions& options,
                                const std::function<Error()>& attempt);

}  // namespace hlsfetch
