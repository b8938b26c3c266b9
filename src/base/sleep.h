#pragma once

// Waiting that a stop request cuts short: a worker between two attempts, a
// live recording between two loads of its playlist.

#include <chrono>
#include <stop_token>

namespace hlsfetch {

// Blocks for `d`, or until a stop is requested on `a` or `b` (either may
// have no stop state). Returns true when the whole time passed, false when
// a stop ended it (at once when one was requested already). Any thread.
bool SleepFor(std::chrono::steady_clock::duration d, const std::stop_token& a,
              const std::stop_token& b = {});

}  // namespace hlsfetch
