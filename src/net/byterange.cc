
/*
 * Decides whether a server's answer to a ranged GET holds the wanted bytes, and narrows a body or
 * a file to exactly those bytes. CheckRangeAnswer judges status and headers only; the sources
 * count what really arrives and turn a shortfall into an error. A body that MustCutRange finds
 * larger than the range needs SliceSource, while one that should be the range itself suits
 * ExactSource. Each source keeps its progress between calls, so an object serves a single pass.
 */
#include "net/byterange.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace hlsfetch {

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A whole unsigned decimal number, or nothing.
std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t v = 0;
  // from_chars takes no sign or leading space for an unsigned value and stops at the first
  // non-digit, so "12a" is caught by the end check and a number beyond 64 bits by ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Inclusive, as in HTTP: offset 100 and length 50 give 149. The length must be at least 1, or
// offset 0 wraps around to the largest value.
uint64_t lastByte(ByteSpan span) {
  return static_cast<uint64_t>(span.offset) + static_cast<uint64_t>(span.length) - 1;
}

// Checks "bytes <first>-<last>/<total or *>" against `want`.
bool contentRangeMatches(std::string_view value, ByteSpan want) {
  value = trimSpace(value);
  if (!value.starts_with("bytes ")) return false;
  value = trimSpace(value.substr(6));
  size_t dash = value.find('-');
  size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  // For "100-149/900" dash is 3 and slash is 7, which cuts out "100" and "149"; the total after
  // the slash is not compared.
  auto first = parseNumber(value.substr(0, dash));
  auto last = parseNumber(value.substr(dash + 1, slash - dash - 1));
  return first && last && *first == static_cast<uint64_t>(want.offset) &&
         *last == lastByte(want);
}

// Passes writes on while they stay within the span, counting them.
class LimitSink : public Sink {
 public:
  LimitSink(Sink& sink, int64_t& done, int64_t length)
      : sink_(sink), done_(done), length_(length) {}
  WriteResult Write(std::span<const uint8_t> p) override {
    // A write that would overrun is refused whole: with 8 of 10 bytes done, a write of 3 passes
    // nothing on. Comparing with what is left avoids a sum that could overflow.
    if (static_cast<int64_t>(p.size()) > length_ - done_) {
      return {0, Error::New("body longer than the " + std::to_string(length_) +
                            " bytes asked for")};
    }
    WriteResult w = sink_.Write(p);
    done_ += w.n;
    return w;
  }

 private:
  Sink& sink_;
  int64_t& done_;
  int64_t length_;
};

}  // namespace

std::string SpanText(ByteSpan span) {
  return "bytes " + std::to_string(span.offset) + "-" + std::to_string(lastByte(span));
}

Error CheckRangeAnswer(const Response& resp, ByteSpan want) {
  if (resp.status == 206) {
    std::string range = resp.Header("Content-Range");
    if (contentRangeMatches(range, want)) return Error();
    return Error::New("206 with Content-Range " + (range.empty() ? "missing" : range) +
                      " for " + SpanText(want));
  }
  // A 200 is the whole resource: the range is cut from it when it is long
  // enough. Without a length announced, the body's end tells.
  std::string length(trimSpace(resp.Header("Content-Length")));
  auto n = parseNumber(length);
  // The last byte's index must lie below the length: for bytes 0-999 a length of 1000 passes and
  // 900 fails. A length that is present but not a number fails too.
  if (length.empty() || (n && *n > lastByte(want))) return Error();
  return Error::New("server ignored the byte range: " + std::to_string(resp.status) +
                    (length.empty() ? "" : " with " + length + " bytes") + " for " +
                    SpanText(want));
}

bool MustCutRange(const Response& resp, ByteSpan want) {
  if (resp.status != 200) return false;
  // An absent or unreadable length counts as more than the range, since only a matching one shows
  // that nothing needs cutting.
  auto n = parseNumber(trimSpace(resp.Header("Content-Length")));
  return want.offset != 0 || !n || *n != static_cast<uint64_t>(want.length);
}

Error ExactSource::ShortError() const {
  return Error::New("unexpected EOF after " + std::to_string(done_) + " of " +
                    std::to_string(length_) + " bytes");
}

ReadResult ExactSource::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (done_ == length_) {
    // The span is complete; the source must end here.
    uint8_t extra[1];
    // A read may return no bytes without being at the end, so the probe repeats until it sees a
    // byte, the end or an error.
    for (;;) {
      ReadResult r = src_->Read(extra);
      if (r.err) return {0, false, r.err};
      if (r.n > 0) {
        return {0, false,
                Error::New("body longer than the " + std::to_string(length_) +
                           " bytes asked for")};
      }
      if (r.eof) return {0, true, Error()};
    }
  }
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()),
                                                      length_ - done_));
  ReadResult r = src_->Read(p.first(want));
  done_ += static_cast<int64_t>(r.n);
  if (r.err) return r;
  // An end that comes with the last byte is held back; the next call with a non-empty buffer
  // probes for it and reports it.
  if (r.eof && done_ < length_) return {r.n, false, ShortError()};
  return {r.n, false, Error()};
}

Error ExactSource::WriteTo(Sink& sink) {
  LimitSink limited(sink, done_, length_);
  if (Error err = src_->WriteTo(limited)) return err;
  if (done_ < length_) return ShortError();
  return Error();
}

ReadResult SliceSource::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  auto shortError = [this] {
    return Error::New("unexpected EOF after " + std::to_string(done_) + " of " +
                      std::to_string(span_.length) + " bytes");
  };
  // The caller's buffer doubles as scratch space for the dropped bytes: offset 10 with a 4-byte
  // buffer takes reads of 4, 4 and 2 if each is filled.
  while (skipped_ < span_.offset) {
    const size_t n = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(p.size()), span_.offset - skipped_));
    ReadResult r = src_->Read(p.first(n));
    skipped_ += static_cast<int64_t>(r.n);
    if (r.err) return {0, false, r.err};
    if (r.eof && skipped_ < span_.offset) return {0, false, shortError()};
  }
  const int64_t left = span_.length - done_;
  if (left == 0) return {0, true, Error()};
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), left));
  ReadResult r = src_->Read(p.first(want));
  done_ += static_cast<int64_t>(r.n);
  if (r.err) return {r.n, false, r.err};
  if (r.eof && done_ < span_.length) return {r.n, false, shortError()};
  return {r.n, false, Error()};
}

ReadResult FileSpanSource::Read(std::span<uint8_t> p) {
  int64_t left = span_.length - done_;
  if (left == 0) return {0, true, Error()};
  if (p.empty()) return {};
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), left));
  // The offset is passed explicitly, so the position rests on done_ alone, which moves only after
  // a successful read.
  if (Error err = file_.ReadAt(p.first(n), span_.offset + done_)) return {0, false, err};
  done_ += static_cast<int64_t>(n);
  return {n, false, Error()};
}

}  // namespace hlsfetch
