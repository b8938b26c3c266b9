#pragma once

// A cap on the bytes per second that the transfers of a run receive
// together (-rate), and the text that names one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace hlsfetch {

// A rate as the command line gives it: a decimal number of bytes per
// second, optionally with a fraction and a suffix K (1024) or M (1024 *
// 1024), upper or lower case: "500K", "1.5M", "200000"; a fraction of a
// byte is dropped. Errors: "must be more than 0" for a negative number or
// a rate below one byte per second, "want a number of bytes with an
// optional K or M" for other text, "value out of range" above 1 TiB per
// second.
[[nodiscard]] std::expected<int64_t, Error> ParseRate(std::string_view text);

// A token bucket that every transfer of a run draws on for the body bytes
// it receives: it fills at the rate and holds at most an eighth of a
// second of it, so that no stretch of time of length T lets more than
// rate * T + depth() bytes through (a chunk larger than the depth goes once
// the bucket is full, and the bucket owes the rest). It starts empty. Any
// thread.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `bytesPerSecond` > 0. `streams`: how many transfers of the run may
  // receive at once (its workers), to share the connections' buffers
  // out between them. `now` reads the time (a test's own clock).
  RateLimit(int64_t bytesPerSecond, int64_t streams, Now now = Clock::now);
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  int64_t rate() const { return rate_; }
  // The most the bucket holds: rate / 8, at least 1 KiB.
  size_t depth() const { return depth_; }
  // The most a transfer should read from the network at once under the
  // cap: no more than the bucket holds, so that no chunk puts it in debt.
  size_t chunk() const { return depth_; }
  // The receive buffer each connection asks its socket for. What a
  // connection's kernel buffers hold has left the server without passing
  // the bucket: kept to a sixteenth of a second of the rate over all the
  // streams, at least 4 KiB each.
  int socketBuffer() const { return socketBuffer_; }

  // `n` bytes that came are let through, when the bucket holds that many
  // (or, for more than depth(), when it is full): then zero, and they are
  // taken from it. Otherwise nothing is taken, and the result is how long
  // until the bucket will hold them, should no other transfer draw first.
  std::chrono::nanoseconds Take(size_t n) EXCLUDES(mu_);

 private:
  const int64_t rate_;
  const size_t depth_;
  const int socketBuffer_;
  const Now now_;
  Mutex mu_;
  // Bytes in the bucket; below zero while a chunk larger than the bucket
  // is being paid off.
  double tokens_ GUARDED_BY(mu_) = 0;
  // When tokens_ was last brought up to date.
  Clock::time_point filled_ GUARDED_BY(mu_);
};

}  // namespace hlsfetch
