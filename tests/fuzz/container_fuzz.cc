// What the joins read of downloaded media before any library does: the
// container a file starts with, the segment format that picks its
// demuxer (past ID3 tags), and its first video timestamp, from MPEG-TS
// packets or fragmented MP4 boxes. Whatever the bytes, the readers stay in
// them and give a timestamp on the 33-bit clock or -1.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/container.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool onTheClock(int64_t pts) { return pts == -1 || (pts >= 0 && pts < (int64_t{1} << 33)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  static_cast<void>(hlsfetch::SniffContainer(bytes));
  static_cast<void>(hlsfetch::SniffSegment(bytes));
  check(onTheClock(hlsfetch::FirstVideoPts(bytes)));
  check(onTheClock(hlsfetch::FirstVideoPtsOfMp4(bytes)));
  return 0;
}
