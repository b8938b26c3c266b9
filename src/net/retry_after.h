#pragma once

// The Retry-After header of an HTTP answer (RFC 9110 10.2.3): how long a
// server that is rate-limiting or busy asks the client to wait.

#include <chrono>
#include <optional>
#include <string_view>

namespace hlsfetch {

// The wait `value` asks for: delay-seconds ("120") or an HTTP-date in any
// of the three forms HTTP allows ("Sun, 06 Nov 1994 08:49:37 GMT", the
// obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37
// 1994"), counted from `now`; a date that has passed asks for none.
// Nothing when the value is neither (then the caller's own wait applies).
// Seconds beyond any sensible wait are clamped, never wrapped. Pure.
[[nodiscard]] std::optional<std::chrono::seconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace hlsfetch
