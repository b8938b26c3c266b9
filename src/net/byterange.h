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

// Whether `resp`, a 200 or 206 answer to a GET for `want`, carries those
// bytes: a 206 must name exactly them in its Content-Range; a 200 (a server
// that ignores Range) is the whole resource, which holds the range unless
// its announced length ends before the range does. The error's text says
// what was wrong, e.g. "server ignored the byte range: 200 with 900 bytes
// for bytes 0-999". A body that turns out longer or shorter than announced
// is caught by ExactSource or SliceSource.
[[nodiscard]] Error CheckRangeAnswer(const Response& resp, ByteSpan want);

// Whether a good 200 answer to a GET for `want` is more than the range, so
// that the range must be cut from it: true unless the range starts at 0
// and the announced length is the range's.
[[nodiscard]] bool MustCutRange(const Response& resp, ByteSpan want);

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

// The bytes of `span` out of `src`, the whole resource: the bytes before
// the span are read and dropped, the span's handed out, and whatever
// follows is never read. A source that ends before the span does fails:
// "unexpected EOF after <n> of <length> bytes" (n counting the span's bytes
// only). Errors of `src` are passed on unchanged.
class SliceSource : public Source {
 public:
  SliceSource(std::unique_ptr<Source> src, ByteSpan span) : src_(std::move(src)), span_(span) {}
  ReadResult Read(std::span<uint8_t> p) override;

 private:
  std::unique_ptr<Source> src_;
  ByteSpan span_;
  int64_t skipped_ = 0;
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
