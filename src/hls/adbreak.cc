#include "hls/adbreak.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

namespace hlsfetch {

namespace {

// Durations add up with rounding: a segment that starts this close to a
// break's end is already past it.
constexpr int64_t kSlackMillis = 5;
constexpr double kSlackSeconds = 1e-3;
constexpr int64_t kOpenEnd = std::numeric_limits<int64_t>::max();

// Each segment's date in milliseconds, from the nearest dated segment;
// none before and after when no tag dates any.
std::vector<std::optional<int64_t>> segmentDates(const std::vector<SegmentEntry>& segments,
                                                 const std::vector<CueMark>& marks) {
  std::vector<std::optional<int64_t>> dates(segments.size());
  for (const CueMark& m : marks) {
    if (m.kind == CueMark::Kind::kDate && m.segment < segments.size()) dates[m.segment] = m.start;
  }
  auto millis = [](double seconds) { return static_cast<int64_t>(seconds * 1000 + 0.5); };
  for (size_t i = 1; i < segments.size(); ++i) {
    if (!dates[i] && dates[i - 1]) dates[i] = *dates[i - 1] + millis(segments[i - 1].duration);
  }
  for (size_t i = segments.size(); i-- > 1;) {
    if (!dates[i - 1] && dates[i]) dates[i - 1] = *dates[i] - millis(segments[i - 1].duration);
  }
  return dates;
}

// The DATERANGE breaks as [start, end) in milliseconds: an open one ends
// where the next SCTE35-IN range starts.
std::vector<std::pair<int64_t, int64_t>> dateBreaks(const std::vector<CueMark>& marks) {
  std::vector<std::pair<int64_t, int64_t>> breaks;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (marks[i].kind != CueMark::Kind::kRangeOut) continue;
    int64_t end = marks[i].end;
    for (size_t k = i + 1; end < 0 && k < marks.size(); ++k) {
      if (marks[k].kind == CueMark::Kind::kRangeIn) end = marks[k].start;
    }
    breaks.emplace_back(marks[i].start, end < 0 ? kOpenEnd : end);
  }
  // Disjoint and sorted, so that each segment looks one up in log time.
  std::ranges::sort(breaks);
  std::vector<std::pair<int64_t, int64_t>> joined;
  for (const auto& b : breaks) {
    if (!joined.empty() && b.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, b.second);
    } else {
      joined.push_back(b);
    }
  }
  return joined;
}

void markCues(std::vector<SegmentEntry>& segments, const std::vector<CueMark>& marks) {
  // Whether a CUE-IN follows each mark: then it, not a DURATION, ends the break.
  std::vector<bool> inLater(marks.size() + 1, false);
  for (size_t i = marks.size(); i-- > 0;) {
    inLater[i] = inLater[i + 1] || marks[i].kind == CueMark::Kind::kIn;
  }
  bool open = false;
  double left = 0;
  size_t m = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    bool cont = false;
    for (; m < marks.size() && marks[m].segment <= i; ++m) {
      const CueMark& mark = marks[m];
      if (mark.kind == CueMark::Kind::kOut) {
        open = true;
        left = inLater[m + 1] || mark.seconds <= 0 ? std::numeric_limits<double>::infinity()
                                                     : mark.seconds;
      } else if (mark.kind == CueMark::Kind::kIn) {
        open = false;
      } else if (mark.kind == CueMark::Kind::kCont) {
        cont = true;
      }
    }
    if (!open && !cont) continue;
    segments[i].ad = true;
    if (!open) continue;
    left -= segments[i].duration;
    if (left <= kSlackSeconds) open = false;
  }
}

}  // namespace

void MarkAdBreaks(std::vector<SegmentEntry>& segments, const std::vector<CueMark>& marks) {
  if (marks.empty()) return;
  markCues(segments, marks);
  const auto breaks = dateBreaks(marks);
  if (breaks.empty()) return;
  const auto dates = segmentDates(segments, marks);
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!dates[i]) continue;
    const int64_t at = *dates[i];
    // The last break that starts at or before the segment (within the slack).
    auto it = std::ranges::upper_bound(breaks, at + kSlackMillis, {},
                                       [](const auto& b) { return b.first; });
    if (it == breaks.begin()) continue;
    const int64_t end = std::prev(it)->second;
    if (end == kOpenEnd || at < end - kSlackMillis) segments[i].ad = true;
  }
}

}  // namespace hlsfetch
