#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"

namespace hlsfetch {

// What a single Write reports: the count stored and an error. A sink that
// stores fewer bytes than it was handed must report an error, because
// callers of a stream copy never look at the count.
struct WriteResult {
  int64_t n = 0;
  Error err;
};

// A byte sink: one operation that takes a run of bytes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual WriteResult Write(std::span<const uint8_t> p) = 0;
  // Told before a segment's first byte (a map written before it
  // included) goes in: the segment begins at byte `start` of what this
  // sink was given, its own bytes at `body` (== start without a map),
  // after an EXT-X-DISCONTINUITY when `discontinuity`. A sink that reads
  // the bytes as media (a remuxer's input) reads each stretch with a
  // demuxer of its own and names the segment that gave nothing; others
  // ignore it.
  virtual void MarkSegment(uint64_t start, uint64_t body, uint64_t sequence, bool discontinuity) {
    static_cast<void>(start), static_cast<void>(body), static_cast<void>(sequence),
        static_cast<void>(discontinuity);
  }
};

// What a PacedSink's Write reports when it took only the bytes it had
// room for (its count says how many): the rest is for later.
extern const Error ErrWouldBlock;

// A sink that never makes its writer wait: a Write takes what fits now and,
// short of the whole, reports ErrWouldBlock. Watch(wake) asks for a call of
// `wake` (on any thread, possibly under the sink's own lock: it must not
// call back into the sink) once room has come after such a short Write, or
// the sink has failed; Watch(nullptr) ends the calls: none comes after it
// returns.
class PacedSink : public Sink {
 public:
  virtual void Watch(std::function<void()> wake) = 0;
};

// What a single Read reports: n > 0 bytes, or n == 0 with `eof` at the end
// of the stream, or an error.
struct ReadResult {
  size_t n = 0;
  bool eof = false;
  Error err;
};

// A byte source that is read to its end.
class Source {
 public:
  virtual ~Source() = default;
  // Reads at most p.size() bytes into p. Blocks until at least one byte,
  // the end, or an error.
  virtual ReadResult Read(std::span<uint8_t> p) = 0;
  // Hands the rest of the source to `sink`, one Write per run read, until
  // the end (not an error) or the first error of either side. The default
  // reads in chunks; sources that already hold their bytes in memory (an
  // HTTP body) or can copy inside the kernel (a file into a file) override
  // it to avoid the extra copy.
  virtual Error WriteTo(Sink& sink);
};

// A source with nothing in it: a response that came without a body, or an
// empty byte range.
class EmptySource : public Source {
 public:
  ReadResult Read(std::span<uint8_t>) override { return {0, true, Error()}; }
};

// Copies `src` to `sink` until the end of `src`; the first error of either
// side stops it and is returned unchanged.
[[nodiscard]] inline Error StreamCopy(Source& src, Sink& sink) {
  return src.WriteTo(sink);
}

// Chunk size of copies through user space.
inline constexpr size_t kCopyChunk = 256 * 1024;

// A sink in front of `next` that gathers small writes into runs of
// buffer.size() bytes. A stream that arrives in small pieces (curl hands a
// response body over 16 KiB at a time) then reaches a file in few large
// writes that start on multiples of the run size, which the page cache
// serves with fewer, larger folios. Of a write that finds nothing held,
// the whole runs go straight through without a copy.
//
// Flush hands on what is held; the owner calls it after the last Write and
// before it uses `next` again: the destructor drops what is held. The first
// error of `next` ends the sink: that call and every later Write or Flush
// return it, and nothing more reaches `next`. `next` and `buffer` must
// outlive the sink; `buffer` must not be empty. One thread at a time.
class BufferedSink : public Sink {
 public:
  BufferedSink(Sink& next, std::span<uint8_t> buffer) : next_(next), buf_(buffer) {}
  BufferedSink(const BufferedSink&) = delete;
  BufferedSink& operator=(const BufferedSink&) = delete;

  // p.size() and no error once p is held or passed on. When `next` fails:
  // the count of p's bytes in the writes it accepted, and its error.
  WriteResult Write(std::span<const uint8_t> p) override;
  [[nodiscard]] Error Flush();

 private:
  Sink& next_;
  std::span<uint8_t> buf_;
  size_t held_ = 0;
  Error err_;
};

// A sub-range of a resource: `length` bytes (at least one) from byte
// `offset` (zero or more); their sum fits in 63 bits.
struct ByteSpan {
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const ByteSpan&) const = default;
};

}  // namespace hlsfetch
