#pragma once

// Which segments of a media playlist its tags mark as an ad break, for
// -noads: the cue tags of the SCTE-35 practice (EXT-X-CUE-OUT, -CUE-IN,
// -CUE-OUT-CONT) by their place among the segments, and EXT-X-DATERANGE
// breaks (SCTE35-OUT/IN, CUE, CLASS "com.apple.hls.interstitial") by the
// segments' EXT-X-PROGRAM-DATE-TIME.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hls/playlist.h"

namespace hlsfetch {

// One tag that says where a break begins or ends, as the parser met it.
struct CueMark {
  enum class Kind {
    kOut,       // EXT-X-CUE-OUT: `seconds` its DURATION, 0 without one
    kIn,        // EXT-X-CUE-IN
    kCont,      // EXT-X-CUE-OUT-CONT: the next segment is inside a break
    kDate,      // EXT-X-PROGRAM-DATE-TIME: `start` its date
    kRangeOut,  // a DATERANGE that opens a break at `start`, up to `end` (-1: open)
    kRangeIn,   // a DATERANGE with SCTE35-IN and no SCTE35-OUT: closes at `start`
  };
  Kind kind = Kind::kOut;
  size_t segment = 0;  // the index of the segment after the tag
  double seconds = 0;
  int64_t start = 0;   // milliseconds since 1970, UTC
  int64_t end = -1;
};

// Sets SegmentEntry::ad of each segment inside a break. A CUE-OUT opens a
// break up to the next CUE-IN, or without a later CUE-IN for its DURATION
// in seconds of segments (to the end without one); a CUE-OUT-CONT marks the
// segment after it. A DATERANGE break covers the segments whose date falls
// within it: from START-DATE for its DURATION or PLANNED-DURATION (or to
// END-DATE), else up to the next SCTE35-IN range's START-DATE, else to the
// end; a segment's date is its EXT-X-PROGRAM-DATE-TIME or that of the
// nearest dated one, shifted by the durations between them (none without
// any such tag).
void MarkAdBreaks(std::vector<SegmentEntry>& segments, const std::vector<CueMark>& marks);

}  // namespace hlsfetch
