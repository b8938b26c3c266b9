#pragma once

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

// Windows has no errno of its own for a full quota: its file layer tells
// one as ENOSPC, which Error::NoSpace takes either way.
#ifndef EDQUOT
#define EDQUOT ENOSPC
#endif

namespace hlsfetch {

// What failed, as far as the one who decides (retry or not, which line to
// end the run with) needs to know.
enum class ErrorKind {
  kOther,       // nothing more is known of it
  kNetwork,     // a request could not be sent or its answer not read
  kHttpStatus,  // the server answered, but not with what was asked for
  kLocalFile,   // a local source could not be opened or read
  kStore,       // a file of the run could not be created or written
  kDecryption,  // the bytes did not decrypt (whole blocks, padding)
  kCanceled,    // the run is stopping
};

// What a server answered, for an error of kind kHttpStatus.
struct HttpAnswer {
  long status = 0;
  // Its Retry-After header as sent ("" when none), and when the answer
  // came: an HTTP-date in the header counts from then.
  std::string retryAfter;
  std::chrono::system_clock::time_point answeredAt{};
};

// An error value: either empty (success) or a message with an optional
// wrapped cause and a kind. Copies share the same underlying record, so an
// error made once from a fixed text (a sentinel) can be recognised by
// identity through any chain of wrappers with Is(). The kind and its
// details travel through wrappers: the outermost record that tells one
// counts.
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

  // `err` as it is (text, kind, chain), with `mark` (a sentinel) reachable
  // for Is() as well: where it came from, told to the one who decides
  // without a word in its text. The empty error stays empty.
  static Error Marked(const Error& err, const Error& mark);

  // `cause` with its text, now of kind `kind` (details of the cause kept).
  static Error OfKind(ErrorKind kind, const Error& cause);
  // A new error of kind kHttpStatus.
  static Error Http(std::string message, HttpAnswer answer);

  // True when this is an error (not success).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for success.
  const std::string& message() const;
  // The wrapped error, or an empty error when there is none.
  Error cause() const;

  // True when `target` is this error or any error it wraps, or a mark
  // (Marked) along the chain, by identity. Two errors with the same text
  // but made separately are not the same.
  bool Is(const Error& target) const;

  // The kind: the first one told along the chain; kOther when none is.
  ErrorKind kind() const;
  // The server's answer of a kHttpStatus error; a status of 0 otherwise.
  const HttpAnswer& answer() const;
  // The system's error number of a failed system call (ErrnoError), 0
  // when there is none along the chain.
  int errnum() const;
  // For a failed write: how many bytes that write was handing over, and
  // how many the file had taken before it; both 0 when not told.
  uint64_t writing() const;
  uint64_t writtenBefore() const;
  // A copy of this error that records the sizes of the write that failed.
  Error WithWriteSizes(uint64_t writing, uint64_t before) const;

  // True for a write that failed because the disk or the user's quota is
  // full: another attempt cannot do better.
  bool NoSpace() const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const Rep> mark;
    ErrorKind kind = ErrorKind::kOther;
    int errnum = 0;
    std::shared_ptr<const HttpAnswer> answer;
    uint64_t writing = 0;
    uint64_t writtenBefore = 0;
    static Rep Of(std::string message, std::shared_ptr<const Rep> cause) {
      Rep r;
      r.message = std::move(message);
      r.cause = std::move(cause);
      return r;
    }
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;

  friend Error ErrnoError(std::string_view op, std::string_view path, int errnum);
};

// The work was stopped from outside (the run is ending) before it could
// finish; not a failure of the work itself. Compare with err.Is(ErrCanceled);
// its kind is kCanceled.
extern const Error ErrCanceled;

// An error for a failed system call: "<op> <path>: <strerror(errnum)>", or
// "<op>: <strerror>" when `path` is empty; errnum() tells the number. The
// path is shown Printable.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

}  // namespace hlsfetch
