#pragma once

#include <memory>
#include <string>

namespace hlsfetch {

// An error value: either empty (success) or a message with an optional
// wrapped cause. Copies share the same underlying record, so an error made
// once from a fixed text (a sentinel) can be recognised by identity through
// any chain of wrappers with Is().
class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with the given text.
  static Error New(std::string message);
  // "context: <cause's message>", keeping `cause` reachable for Is().
  static Error Wrap(std::string_view context, const Error& cause);

  // An error with its own whole text whose cause (a sentinel that tells
  // its kind, say) stays reachable for Is() without showing in the text.
  static Error WithCause(std::string message, const Error& cause);

  // True when this is an error (not success).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for success.
  const std::string& message() const;
  // The wrapped error, or an empty error when there is none.
  Error cause() const;

  // True when `target` is this error or any error it wraps, by identity.
  // Two errors with the same text but made separately are not the same.
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The work was stopped from outside (the run is ending) before it could
// finish; not a failure of the work itself. Compare with err.Is(ErrCanceled).
extern const Error ErrCanceled;

// An error for a failed system call: "<op> <path>: <strerror(errnum)>", or
// "<op>: <strerror>" when `path` is empty.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

}  // namespace hlsfetch
