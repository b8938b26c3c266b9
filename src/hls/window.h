#pragma once

// Windows of a playlist in time: the times users write (-range, -from,
// -duration, -until), and which segments a window of media time or of
// EXT-X-PROGRAM-DATE-TIME wall-clock time takes. Pure: no I/O.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hls/playlist.h"

namespace hlsfetch {

// A media time: seconds ("90", "5400.5") or [hh:]mm:ss[.fff] ("1:40:00",
// "30:00", "02:03.250"; minutes and seconds below 60 after the first
// field). Errors: "not a time: \"<text>\"".
[[nodiscard]] std::expected<double, Error> ParseMediaTime(std::string_view text);

// A wall-clock time as EXT-X-PROGRAM-DATE-TIME writes it, with its zone
// ("2027-01-04T20:00:00Z", "2027-01-04T21:00:00.5+01:00"): milliseconds
// since 1970-01-01T00:00:00Z. Errors: "not a date and time with a zone
// (2027-01-04T20:00:00Z): \"<text>\"".
[[nodiscard]] std::expected<int64_t, Error> ParseWallClock(std::string_view text);

// -range: START-END, either end left out for open. Media times count from
// the start of the first listed segment; a window whose ends are dates
// (ParseWallClock's form) is in wall-clock time, read against the
// segments' EXT-X-PROGRAM-DATE-TIME.
struct TimeWindow {
  bool byDate = false;
  // Seconds of media time, or with byDate milliseconds since the epoch
  // (exact, as dates are written to the millisecond).
  std::optional<double> from;
  std::optional<double> to;
};
// Errors: "-range wants START-END ...", a time's error, or "the end
// <to> is not after the start <from>".
[[nodiscard]] std::expected<TimeWindow, Error> ParseTimeWindow(std::string_view text);

// The segments of a playlist that overlap a window, up to the first
// segment without a URI.
struct WindowPick {
  size_t first = 0;  // index into segments
  size_t last = 0;   // one past the last one taken
  // Media seconds of the playlist at which segments[first] starts and
  // segments[last - 1] ends.
  double start = 0;
  double end = 0;
  // The window in media seconds of the playlist (with byDate, converted
  // through the taken segments' dates), clamped to [start, end].
  double cutFrom = 0;
  double cutTo = 0;
};
// A segment [s, s + d) is taken when s < to and s + d > from (a segment
// of no duration when from <= s < to). By date, a segment's time is its
// SegmentEntry::date; segments without one are not taken.
// Errors: "the playlist has no EXT-X-PROGRAM-DATE-TIME to place a window
// of dates in", "-range selects no segment: the playlist's <n> segments
// span <a> to <b>".
[[nodiscard]] std::expected<WindowPick, Error> PickWindow(const Playlist& pl,
                                                          const TimeWindow& window);

// `pl` with only segments [pick.first, pick.last): their numbers, maps and
// dates as they were, and what they inherit from the segments left out
// made their own (the key in force, a byte range's implied offset), so
// that a planner walks it as it walked them in the whole list.
[[nodiscard]] Playlist SliceToWindow(const Playlist& pl, const WindowPick& pick);

// "95.000 s" or, by date, "2027-01-04T20:00:00.000Z": a point of a window
// for the lines that say what was taken.
std::string WindowPointText(double value, bool byDate);

// -from: where a recording begins.
struct RecordStart {
  enum class Kind {
    kStart,  // the oldest listed segment
    kEdge,   // the live edge: RFC 8216 6.3.3, three target durations from the end
    kBack,   // `back` segments before the live edge's
    kDate,   // the segment whose EXT-X-PROGRAM-DATE-TIME span covers `date`
  };
  Kind kind = Kind::kStart;
  size_t back = 0;
  int64_t date = 0;  // milliseconds since the epoch
};
// Where a recording starts and when it ends.
struct RecordLimits {
  RecordStart start;                 // -from
  std::optional<double> duration;    // -duration: seconds of media
  std::optional<int64_t> until;      // -until: milliseconds since the epoch
};

// "start", "edge", a number of segments, or a date (ParseWallClock).
// Errors: "-from wants edge, start, a number of segments or a date and
// time (...)".
[[nodiscard]] std::expected<RecordStart, Error> ParseRecordStart(std::string_view text);

// The index in `pl` (of its segments up to the first without a URI) at
// which a recording that starts as `start` says begins; for kDate, the
// first segment that ends after the date (segments.size() when none does
// yet: the recording waits for it), 0 when the date is before the oldest.
// Errors: kDate on a playlist without EXT-X-PROGRAM-DATE-TIME.
[[nodiscard]] std::expected<size_t, Error> RecordStartIndex(const Playlist& pl,
                                                            const RecordStart& start);

}  // namespace hlsfetch
