#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"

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

// Copies `src` to `sink` until the end of `src`; the first error of either
// side stops it and is returned unchanged.
[[nodiscard]] inline Error StreamCopy(Source& src, Sink& sink) {
  return src.WriteTo(sink);
}

// Chunk size of copies through user space.
inline constexpr size_t kCopyChunk = 256 * 1024;

}  // namespace hlsfetch
