#pragma once

// Streaming gzip decoding of response bodies (Content-Encoding: gzip): the
// client asks for gzip, and decodes it itself so that a body in any other
// coding reaches the caller exactly as it was sent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace hlsfetch {

// True when a Content-Encoding value calls for gzip decoding and nothing
// else: "gzip" or "x-gzip" in any case, alone or beside "identity".
bool IsGzipCoding(std::string_view contentEncoding);

// Inflates a gzip stream fed in pieces of any size into buffers of any
// size; it holds no decoded bytes of its own beyond zlib's window.
// Concatenated members decode as one stream, as gzip -d reads them; a
// zlib-wrapped stream under the gzip label decodes too. One thread at a
// time.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  struct Result {
    size_t consumed = 0;  // bytes of `in` used
    size_t produced = 0;  // bytes written to the start of `out`
    Error err;
  };
  // Decodes from `in` into `out` until `in` is used up or `out` is full.
  // When `out` came back full, more output may be waiting for a further
  // call, even with no input. Errors read "Error while processing content
  // unencoding: <zlib's cause>"; after one every call returns it.
  Result Decode(std::span<const uint8_t> in, std::span<uint8_t> out);

  // For the end of the body: an error ("... unexpected end of file") when
  // the stream stopped inside a member. A body of no bytes at all is fine.
  Error Finish() const;

 private:
  struct Stream;  // zlib's state: zlib.h stays out of this header
  std::unique_ptr<Stream> z_;
  bool started_ = false;  // some input has come
  bool atEnd_ = false;    // the last member is complete, nothing after it
  Error err_;
};

}  // namespace hlsfetch
