#pragma once

// Joins the WebVTT segments of a subtitle rendition into one WebVTT
// document, as their bytes arrive.

#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace hlsfetch {

// What comes out: one "WEBVTT" header, then the STYLE and REGION blocks of
// the first segment, then the cues of every segment in order, each with
// its timing line and payload (cue identifiers and NOTE blocks are left
// out: identifiers of different segments may clash). A cue that repeats
// an earlier one, same start, end and text (a cue spanning boundaries is
// carried by every segment it spans), is written once. Only cues that may
// still come again are remembered: those that end after the latest start
// of a cue so far (a segment carries the cues that overlap it, in the
// order of their starts), so memory follows the cues on screen at once,
// not the document.
//
// Times: a segment's cues are moved onto the video's clock by its
// X-TIMESTAMP-MAP=MPEGTS:<m>,LOCAL:<l>: a cue at local time t is at
// m / 90000 + (t - l) seconds on the 90 kHz clock the video's timestamps
// use (the 33-bit clock's wrap is undone). `originPts` (90 kHz), the
// first video timestamp (FirstVideoPts in container.h), is then
// subtracted: the cues count from the start of the video, as its players
// count (and as a Remuxer's subtitle input is timed). A segment without
// the map has its cues counted from the origin as they are (read as
// MPEGTS:<originPts>,LOCAL:00:00:00.000), as players take such streams.
// `videoAtPts` (90 kHz) is then added: where the video starts in the file
// the cues go beside (a remux puts it later when an audio starts before
// it), so that they count from that file's start. A cue that ends before
// 0 is dropped, one that starts before it starts at 0.
//
// One thread at a time. `next` must outlive the joiner.
class WebVttJoiner : public Sink {
 public:
  explicit WebVttJoiner(Sink& next, int64_t originPts = 0, int64_t videoAtPts = 0)
      : next_(next), origin_(originPts), videoAt_(videoAtPts) {}
  WebVttJoiner(const WebVttJoiner&) = delete;
  WebVttJoiner& operator=(const WebVttJoiner&) = delete;

  // Bytes of the current segment, in any pieces. Errors: "subtitles:
  // segment <n> is not WebVTT" (n from 1), "subtitles: segment <n>: block
  // longer than 1 MiB", and the first error of `next`, which ends the
  // joiner: every later call returns it.
  WriteResult Write(std::span<const uint8_t> p) override;
  // The end of the current segment; the next Write starts another.
  [[nodiscard]] Error EndSegment();
  // The end of the document (ends a segment left open); the header alone
  // when no segment came.
  [[nodiscard]] Error Finish();

 private:
  Error Block(std::string_view block);
  Error Cue(std::string_view timing, std::string_view payload);
  Error Emit(std::string_view text);

  Sink& next_;
  int64_t origin_;
  int64_t videoAt_;
  std::string pending_;  // a block not yet ended by a blank line
  int64_t segment_ = 0;  // the current segment, from 1; 0 before the first
  bool open_ = false;    // bytes of the current segment have come
  bool afterCr_ = false;  // the last byte was a CR: an LF now ends no line
  bool headerSeen_ = false;  // the current segment's header block is read
  bool cueSeen_ = false;     // a cue of the document has been written
  bool headerWritten_ = false;
  double shift_ = 0;  // seconds added to the current segment's cue times
  // The cues written that may come again ("<start ms> <end ms>\n<payload>"),
  // and when each ends, soonest on top, to forget them by.
  std::unordered_set<std::string> seen_;
  std::priority_queue<std::pair<int64_t, const std::string*>,
                      std::vector<std::pair<int64_t, const std::string*>>, std::greater<>>
      ends_;
  int64_t latestStart_ = 0;  // ms: the latest start of a cue so far
  Error err_;
};

// Reads a WebVTT timestamp, "mm:ss.ttt" or "hh:mm:ss.ttt" (hours of two
// or more digits), in seconds; -1 for anything else.
double ParseVttTime(std::string_view text);

// "hh:mm:ss.ttt", rounded to the millisecond; negative times give 0.
std::string FormatVttTime(double seconds);

}  // namespace hlsfetch
