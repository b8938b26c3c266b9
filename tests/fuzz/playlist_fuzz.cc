// The playlist parser on any text. Besides not crashing: reading the text
// from a source in small pieces gives the same result as parsing it whole,
// and what a media playlist yields keeps the promises the planner relies on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "base/io.h"
#include "hls/playlist.h"

namespace {

using hlsfetch::Error;
using hlsfetch::ReadResult;

// Hands out the text `step` bytes at a time.
class DripSource : public hlsfetch::Source {
 public:
  DripSource(std::string_view text, size_t step) : text_(text), step_(step) {}
  ReadResult Read(std::span<uint8_t> p) override {
    if (text_.empty()) return {0, true, Error()};
    size_t n = std::min({p.size(), step_, text_.size()});
    std::memcpy(p.data(), text_.data(), n);
    text_.remove_prefix(n);
    return {n, false, Error()};
  }

 private:
  std::string_view text_;
  size_t step_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = hlsfetch::parsePlaylistText(text);

  DripSource drip(text, 1 + size % 7);
  auto read = hlsfetch::parsePlaylist(drip);
  check(whole.has_value() == read.has_value());
  if (!whole) {
    check(whole.error().message() == read.error().message());
    check(!whole.error().message().empty());
    return 0;
  }
  check(whole->kind == read->kind);
  check(whole->segments.size() == read->segments.size());

  if (whole->kind == hlsfetch::PlaylistKind::kMaster) {
    check(whole->segments.empty());
    return 0;
  }
  for (size_t i = 0; i < whole->segments.size(); ++i) {
    const auto& s = whole->segments[i];
    check(s.sequenceNumber == read->segments[i].sequenceNumber);
    check(s.uri == read->segments[i].uri);
    check(s.keyInfo == read->segments[i].keyInfo);
    // Sequence numbers count up by one (wrapping past the largest).
    if (i > 0) check(s.sequenceNumber == whole->segments[i - 1].sequenceNumber + 1);
    // A URI is one trimmed line.
    check(s.uri.find('\n') == std::string::npos);
    if (!s.uri.empty()) {
      check(s.uri.front() != ' ' && s.uri.back() != ' ' && s.uri.back() != '\r');
    }
    if (s.mapIndex >= 0) check(static_cast<size_t>(s.mapIndex) < whole->maps.size());
  }
  return 0;
}
