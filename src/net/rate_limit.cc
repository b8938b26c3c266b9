/*
 * Turns the text of a rate into bytes per second and meters bytes at that rate. Take first credits
 * the time since the last call, then either charges the bytes or returns a wait; it does not
 * sleep, so the caller must come back and ask again. The balance and its time stamp change
 * together under one lock.
 */
#include "net/rate_limit.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace hlsfetch {

namespace {

constexpr size_t kMinDepth = 1024;
constexpr int64_t kMinSocketBuffer = 4 * 1024;
constexpr int64_t kMaxSocketBuffer = 4 * 1024 * 1024;
constexpr double kMaxRate = 1024.0 * 1024 * 1024 * 1024;

}  // namespace

std::expected<int64_t, Error> ParseRate(std::string_view text) {
  double scale = 1;
  if (!text.empty()) {
    const char unit = text.back();
    if (unit == 'k' || unit == 'K') scale = 1024;
    if (unit == 'm' || unit == 'M') scale = 1024.0 * 1024;
    if (scale != 1) text.remove_suffix(1);
  }
  // Digits, at most one point, and nothing else: from_chars alone would
  // take exponents, "inf" and "nan".
  const bool digits = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  }) && std::ranges::count(text, '.') <= 1 && text != ".";
  double value = 0;
  if (digits) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                     std::chars_format::fixed);
    // Marks failed or partial parsing with -1, which the range check below turns into an error.
    if (ec != std::errc() || end != text.data() + text.size()) value = -1;
  }
  // Comes before the general refusal: "-5K" fails the digits test too and would otherwise get the
  // wrong message.
  if (text.starts_with('-')) return std::unexpected(Error::New("must be more than 0"));
  if (!digits || value < 0) {
    return std::unexpected(Error::New("want a number of bytes with an optional K or M"));
  }
  // Rounded down after scaling, so "0.5K" is 512 while "0.4" becomes 0 and is refused.
  const double bytes = std::floor(value * scale);
  if (bytes < 1) return std::unexpected(Error::New("must be more than 0"));
  if (bytes > kMaxRate) return std::unexpected(Error::New("value out of range"));
  return static_cast<int64_t>(bytes);
}

// Members are set in the order the class declares them: rate_ before the two sizes derived from
// it, now_ before filled_, which calls it. For 1 MiB per second and 4 streams, depth_ is 131072
// and socketBuffer_ 16384.
RateLimit::RateLimit(int64_t bytesPerSecond, int64_t streams, Now now)
    : rate_(std::max<int64_t>(bytesPerSecond, 1)),
      depth_(std::max(static_cast<size_t>(rate_ / 8), kMinDepth)),
      socketBuffer_(static_cast<int>(std::clamp<int64_t>(
          rate_ / 16 / std::max<int64_t>(streams, 1), kMinSocketBuffer, kMaxSocketBuffer))),
      now_(std::move(now)),
      filled_(now_()) {}

std::chrono::nanoseconds RateLimit::Take(size_t n) {
  MutexLock lock(mu_);
  const Clock::time_point now = now_();
  const double elapsed = std::chrono::duration<double>(now - filled_).count();
  // Moved on even when nothing is taken, or the same time would be credited twice.
  filled_ = now;
  tokens_ = std::min(tokens_ + elapsed * static_cast<double>(rate_),
                     static_cast<double>(depth_));
  // Capped at the depth, since the bucket could never hold enough for a larger chunk.
  const double need = static_cast<double>(std::min(n, depth_));
  if (tokens_ >= need) {
    // Charges all of n: 307200 bytes from a full bucket of 131072 leave -176128, which later calls
    // wait out.
    tokens_ -= static_cast<double>(n);
    return std::chrono::nanoseconds(0);
  }
  const double wait = (need - tokens_) / static_cast<double>(rate_);
  // Never zero: a caller told to wait comes back later, not at once.
  return std::max(std::chrono::nanoseconds(1),
                  std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(wait * 1e9))));
}

}  // namespace hlsfetch
