
/*
 * Decides whether a Content-Encoding value means gzip, and inflates such a body through zlib.
 * Decode lends zlib the caller's two spans and reports how far each advanced, so the caller must
 * pass unconsumed input again. Whether the stream stands at the end of a member is remembered
 * between calls, and Finish reads it after the last Decode to tell a complete body from a cut one.
 * The first zlib error is kept and returned by later calls.
 */
#include "net/gzip.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>

#include "net/head.h"

namespace hlsfetch {

namespace {

// Both wrappers: gzip, or zlib for a server that labels a deflate stream
// gzip (curl, which used to decode for us, accepted it too).
constexpr int kWindowBitsAuto = MAX_WBITS + 32;

Error zlibError(const z_stream& z) {
  return Error::New(std::string("Error while processing content unencoding: ") +
                    (z.msg != nullptr ? z.msg
                                      : "Unknown failure within decompression software."));
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsGzipCoding(std::string_view value) {
  // A count rather than a flag: "gzip, gzip" was coded twice and one pass would leave gzip data,
  // so it counts 2 and gives false.
  int gzip = 0;
  while (true) {
    size_t comma = value.find(',');
    std::string_view coding = trimSpace(value.substr(0, comma));
    if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
      ++gzip;
    } else if (!coding.empty() && !EqualFold(coding, "identity")) {
      return false;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return gzip == 1;
}

struct GzipDecoder::Stream {
  Stream() {
    if (inflateInit2(&z, kWindowBitsAuto) != Z_OK) std::abort();  // out of memory
  }
  ~Stream() { inflateEnd(&z); }
  z_stream z{};
};

GzipDecoder::GzipDecoder() : z_(std::make_unique<Stream>()) {}

GzipDecoder::~GzipDecoder() = default;

GzipDecoder::Result GzipDecoder::Decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Result r;
  if (err_) {
    r.err = err_;
    return r;
  }
  z_stream& z = z_->z;
  // zlib counts in uInt: larger spans go through in several rounds.
  while (!out.empty() && (!in.empty() || !atEnd_)) {
    // The loop condition lets a finished member in here only with input left, so a body that ends
    // exactly at a member keeps atEnd_ for Finish.
    if (atEnd_) {
      // Another member follows the one that ended.
      inflateReset(&z);
      atEnd_ = false;
    }
    if (!in.empty()) started_ = true;
    uInt inLen = static_cast<uInt>(std::min<size_t>(in.size(), UINT_MAX));
    uInt outLen = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = inLen;
    z.next_out = out.data();
    z.avail_out = outLen;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t used = inLen - z.avail_in;
    size_t made = outLen - z.avail_out;
    in = in.subspan(used);
    out = out.subspan(made);
    r.consumed += used;
    r.produced += made;
    if (rc == Z_STREAM_END) {
      atEnd_ = true;
      continue;
    }
    // Z_BUF_ERROR only says that no progress was possible; zlib can go on with more input or room,
    // so it must not be kept in err_.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && used == 0 && made == 0)) break;  // needs more
    if (rc != Z_OK) {
      err_ = zlibError(z);
      r.err = err_;
      break;
    }
  }
  return r;
}

Error GzipDecoder::Finish() const {
  if (err_) return err_;
  if (!started_ || atEnd_) return Error();
  return Error::New("Error while processing content unencoding: unexpected end of file");
}

}  // namespace hlsfetch
