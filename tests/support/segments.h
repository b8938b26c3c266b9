#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "hls/playlist.h"

namespace testing_support {

// A playlist's segment as the parser would give it.
inline hlsfetch::SegmentEntry Seg(uint64_t seq, std::string uri,
                                  std::optional<hlsfetch::KeyEntry> key = std::nullopt) {
  hlsfetch::SegmentEntry e;
  e.sequenceNumber = seq;
  e.uri = std::move(uri);
  e.keyInfo = key;
  return e;
}

}  // namespace testing_support
