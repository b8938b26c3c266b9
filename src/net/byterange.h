#pragma once

// Storing one sub-range of a resource: judging a server's answer to a
// ranged GET, and sources that hand out exactly the range's bytes.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "net/client.h"

namespace hlsfetch {

// "bytes <first>-<last>", the way Content-Range and messages name a span.
std::string SpanText(ByteSpan span);

// Whether `resp`, a 200 or 206 answer to a GET for `want`, carries exactly
// those bytes: a 206 must name them in its Content-Range; a 200 (a server
// that ignores Range) is the whole resource, which is the range only when
// the range starts at 0 and the announced length, if any, is its length.
// The error's text says what was wrong, e.g. "server ignored the byte
// range: 200 with 10000 bytes for bytes 0-999". A body that turns out
// longer or shorter than announced is caught by ExactSource.
[[nodiscard]] Error CheckRangeAnswer(const Response& resp, ByteSpan want);

// Hands out `src` when it holds exactly `length` bytes, and fails otherwise:
// "unexpected EOF after <n> of <length> bytes" when it ends early, "body
// longer than the <length> bytes asked for" when more follows (some of
// which may already have been handed to the sink). Errors of `src` are
// passed on unchanged. WriteTo keeps the zero-copy path of `src`.
class ExactSource : public Source {
 public:
  ExactSource(std::unique_ptr<Source> src, int64_t length)
      : src_(std::move(src)), length_(length) {}
  ReadResult Read(std::span<uint8_t> p) override;
  Error WriteTo(Sink& sink) override;

 private:
  Error ShortError() const;
  std::unique_ptr<Source> src_;
  int64_t length_;
  int64_t done_ = 0;
};

// The bytes of `span` in `file`, read at their offsets; a file that ends
// before the span does fails the read ("read <path>: unexpected EOF").
class FileSpanSource : public Source {
 public:
  FileSpanSource(File file, ByteSpan span) : file_(std::move(file)), span_(span) {}
  ReadResult Read(std::span<uint8_t> p) override;

 private:
  File file_;
  ByteSpan span_;
  int64_t done_ = 0;
};

}  // namespace hlsfetch
