#pragma once

// Where each segment of a stored rendition begins in its file, kept in a
// small file of the run's directory beside it: a join that remuxes the
// rendition reads each discontinuity's stretch with a demuxer of its own
// (new timestamps, new PIDs, a new initialisation section), and names the
// segment whose bytes a demuxer could not read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace hlsfetch {

class WorkDir;

// One segment in the stored file: `start` is where its bytes begin, a map
// (initialisation section) written before it included; `body` where the
// segment's own bytes begin (== start when no map came before it).
struct SegmentMark {
  uint64_t start = 0;
  uint64_t body = 0;
  uint64_t sequence = 0;
  bool discontinuity = false;  // an EXT-X-DISCONTINUITY stood before it
};

// The name of the map of the stored file named `partName` in its
// directory.
std::string SegmentMapName(const std::string& partName);

// Appends marks to the map file as the in-order writer writes segments.
// One thread.
class SegmentMapWriter {
 public:
  // Opens `name` in `dir`: afresh, or, with `keepBelow`, keeping the marks
  // an earlier run wrote for the bytes still in the part file (those that
  // start before `keepBelow`). Errors: the file's.
  [[nodiscard]] static std::expected<SegmentMapWriter, Error> Open(
      WorkDir& dir, const std::string& name, std::optional<uint64_t> keepBelow);
  [[nodiscard]] Error Add(const SegmentMark& mark);

 private:
  explicit SegmentMapWriter(File file) : file_(std::move(file)) {}
  File file_;
};

// The marks of the map file `name` in `dir`, in order; none when it is
// missing or cannot be read (the stored file is then read as one stretch).
std::vector<SegmentMark> ReadSegmentMap(const WorkDir& dir, const std::string& name);

// Whether mark `i` of `marks` begins a stretch that a demuxer of its own
// reads: the first, one after an EXT-X-DISCONTINUITY, one with a map
// written before it. StretchCount: how many there are (1 without marks).
bool StartsStretch(const std::vector<SegmentMark>& marks, size_t i);
size_t StretchCount(const std::vector<SegmentMark>& marks);

// The marks as text and back (one "start body sequence discontinuity"
// line each); lines that do not parse end the list.
std::string FormatSegmentMarks(const std::vector<SegmentMark>& marks);
std::vector<SegmentMark> ParseSegmentMarks(std::string_view text);

}  // namespace hlsfetch
