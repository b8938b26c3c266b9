/*
 * Builds errors as shared records that are never changed once made, and answers questions by
 * walking them. Wrapping makes a new record whose cause points at the old one, so earlier errors
 * keep their identity and text. The queries for kind, answer, number and write sizes start at the
 * outermost record and follow the causes until one holds a value, so a wrapper can leave those
 * fields unset. Identity is the record's address.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/quote.h"

namespace hlsfetch {

namespace {

Error makeCanceled() { return Error::OfKind(ErrorKind::kCanceled, Error::New("canceled")); }

}  // namespace

const Error ErrCanceled = makeCanceled();

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep::Of(std::move(message), nullptr)));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  // An empty cause still gives an error: Wrap("read", Error()) has the text "read: " and no cause.
  return Error(std::make_shared<const Rep>(Rep::Of(std::move(text), cause.rep_)));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep::Of(std::move(message), cause.rep_)));
}

Error Error::Marked(const Error& err, const Error& mark) {
  if (!err) return err;
  Rep rep = Rep::Of(err.message(), err.rep_);
  // The mark hangs beside the cause chain, so Is() finds it while kind(), errnum() and the other
  // walks never see the mark's own fields.
  rep.mark = mark.rep_;
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

Error Error::OfKind(ErrorKind kind, const Error& cause) {
  Rep rep = Rep::Of(cause.message(), cause.rep_);
  rep.kind = kind;
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

Error Error::Http(std::string message, HttpAnswer answer) {
  Rep rep = Rep::Of(std::move(message), nullptr);
  rep.kind = ErrorKind::kHttpStatus;
  rep.answer = std::make_shared<const HttpAnswer>(std::move(answer));
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // The empty error has no record to compare, so only success matches it.
  if (!target.rep_) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
    // A mark can have causes and marks of its own, so the whole search runs on it too.
    if (r->mark && Error(r->mark).Is(target)) return true;
  }
  return false;
}

ErrorKind Error::kind() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->kind != ErrorKind::kOther) return r->kind;
  }
  return ErrorKind::kOther;
}

const HttpAnswer& Error::answer() const {
  static const HttpAnswer kNone;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->answer) return *r->answer;
  }
  return kNone;
}

int Error::errnum() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->errnum != 0) return r->errnum;
  }
  return 0;
}

uint64_t Error::writing() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->writing != 0) return r->writing;
  }
  return 0;
}

uint64_t Error::writtenBefore() const {
  // Tests writing, not writtenBefore, because 0 is a real value for the latter: a first write of
  // 4096 bytes that fails tells 4096 and 0. Both sizes thus come from the same record.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->writing != 0) return r->writtenBefore;
  }
  return 0;
}

Error Error::WithWriteSizes(uint64_t writing, uint64_t before) const {
  if (!rep_) return *this;
  Rep rep = Rep::Of(rep_->message, rep_);
  rep.writing = writing;
  rep.writtenBefore = before;
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

bool Error::NoSpace() const {
  const int n = errnum();
  return n == ENOSPC || n == EDQUOT;
}

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    // A path may come from a playlist: no byte of it reaches a terminal as
    // a control.
    text += ' ';
    text += Printable(path);
  }
  text += ": ";
  text += std::strerror(errnum);
  Error::Rep rep = Error::Rep::Of(std::move(text), nullptr);
  rep.errnum = errnum;
  return Error(std::make_shared<const Error::Rep>(std::move(rep)));
}

}  // namespace hlsfetch
