/*
 * Implements the default copy from source to sink through one reused heap buffer.
 */
#include "io.h"

#include <memory>

namespace hlsfetch {

Error Source::WriteTo(Sink& sink) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk);
  for (;;) {
    ReadResult r = Read(std::span<uint8_t>(buf.get(), kCopyChunk));
    // Bytes delivered alongside eof or an error still reach the sink first.
    if (r.n > 0) {
      WriteResult w = sink.Write(std::span<const uint8_t>(buf.get(), r.n));
      if (w.err) return w.err;
    }
    if (r.err) return r.err;
    if (r.eof) return Error();
  }
}

}  // namespace hlsfetch
