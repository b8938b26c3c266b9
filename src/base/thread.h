#pragma once

// Threads the system may refuse. A start that fails (a limit on threads,
// no room for another stack) is an error value, never an exception: one
// that nobody catches ends the whole process, whatever it was writing.

#include <exception>
#include <expected>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"

namespace hlsfetch {

// "start <what>: <reason>", with the system's reason as its cause.
Error ThreadStartError(std::string_view what, const std::exception& e);

// Runs `fn` on a new thread, as std::jthread runs it (a stop token first
// when `fn` takes one). Errors: ThreadStartError's; nothing runs then.
template <class F>
[[nodiscard]] std::expected<std::jthread, Error> StartThread(std::string_view what, F&& fn) {
  try {
    return std::jthread(std::forward<F>(fn));
  } catch (const std::exception& e) {
    return std::unexpected(ThreadStartError(what, e));
  }
}

}  // namespace hlsfetch
