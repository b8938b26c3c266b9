/*
 * Turns the time expressions a user types into numbers, then maps those numbers onto playlist
 * segments. A range text becomes a TimeWindow in ParseTimeWindow, PickWindow finds the run of
 * segments it overlaps, and SliceToWindow cuts a copy of the playlist to that run. A recording
 * start takes a parallel path, from ParseRecordStart to RecordStartIndex. Both searches end at the
 * first segment without a URI and count a negative duration as zero. No state is kept between
 * calls, and a pick's indexes fit only the playlist it was computed from.
 */
#include "hls/window.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "base/quote.h"
#include "hls/summary.h"

namespace hlsfetch {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Digits with an optional fraction ("5", "5.250"), as a number.
std::optional<double> decimal(std::string_view s) {
  // Checking both sides of the dot first shuts out forms from_chars would accept by itself, such
  // as "1e3", "inf" or "-5". A dot needs digits on each side, so "5." and ".5" fail.
  const size_t dot = s.find('.');
  if (!allDigits(s.substr(0, dot))) return std::nullopt;
  if (dot != std::string_view::npos && !allDigits(s.substr(dot + 1))) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

Error notATime(std::string_view text) { return Error::New("not a time: " + Quote(text)); }

// The segments up to the first without a URI.
size_t listedCount(const Playlist& pl) {
  auto end = std::ranges::find_if(pl.segments, [](const SegmentEntry& s) { return s.uri.empty(); });
  return static_cast<size_t>(end - pl.segments.begin());
}

// Where a segment starts on the window's clock: media seconds from the
// first listed segment, or its date.
std::vector<std::optional<double>> startsOf(const Playlist& pl, size_t n, bool byDate) {
  // Undated segments keep an empty entry in date mode, so callers must test an entry before
  // reading it. n must not exceed the number of segments.
  std::vector<std::optional<double>> at(n);
  double media = 0;
  for (size_t i = 0; i < n; ++i) {
    const SegmentEntry& seg = pl.segments[i];
    if (!byDate) {
      at[i] = media;
    } else if (seg.date) {
      at[i] = static_cast<double>(*seg.date);
    }
    media += std::max(seg.duration, 0.0);
  }
  return at;
}

}  // namespace

std::expected<double, Error> ParseMediaTime(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t from = 0;
  while (true) {
    const size_t colon = text.find(':', from);
    // With no colon left the length is npos, which takes the rest. Empty text thus gives one empty
    // field, which decimal() refuses below.
    fields.push_back(text.substr(from, colon == std::string_view::npos ? colon : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (fields.size() > 3) return std::unexpected(notATime(text));
  double total = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const bool last = i + 1 == fields.size();
    // Only the seconds have a fraction.
    if (!last && !allDigits(fields[i])) return std::unexpected(notATime(text));
    auto value = decimal(fields[i]);
    if (!value) return std::unexpected(notATime(text));
    // After the first field, minutes and seconds are below 60.
    if (i > 0 && (*value >= 60 || fields[i].substr(0, fields[i].find('.')).size() != 2)) {
      return std::unexpected(notATime(text));
    }
    // "1:40:00" runs 1, then 1 * 60 + 40 = 100, then 100 * 60 + 0 = 6000 seconds. The first field
    // has no limit of 60, so "90:00" is 5400.
    total = total * 60 + *value;
  }
  return total;
}

std::expected<int64_t, Error> ParseWallClock(std::string_view text) {
  if (!IsDateTime(text)) {
    return std::unexpected(
        Error::New("not a date and time with a zone (2027-01-04T20:00:00Z): " + Quote(text)));
  }
  return DateTimeMillis(text);
}

std::expected<TimeWindow, Error> ParseTimeWindow(std::string_view text) {
  TimeWindow w;
  // A date holds dashes of its own: its end is where a date can end, the
  // dash after it the separator. Media times have none.
  size_t dash = std::string_view::npos;
  if (text.find('T') != std::string_view::npos || text.find('t') != std::string_view::npos) {
    w.byDate = true;
    if (text.starts_with('-')) {
      dash = 0;
    } else {
      // Date, "T" and time to the second fill 19 characters, so starting here skips the dashes
      // inside the date. The dash of a zone such as "-05:00" is passed over too, because the text
      // before it has no zone yet and is not a full date and time.
      for (size_t i = 19; i < text.size(); ++i) {
        if (text[i] == '-' && IsDateTime(text.substr(0, i))) {
          dash = i;
          break;
        }
      }
    }
  } else {
    dash = text.find('-');
  }
  // A lone "-" would leave both ends open and is refused. "-90" and "90-" each have one open end.
  if (dash == std::string_view::npos || text.size() == 1) {
    return std::unexpected(Error::New(
        "-range wants START-END (seconds, [hh:]mm:ss, or dates such as "
        "2027-01-04T20:00:00Z; either end may be left out): " + Quote(text)));
  }
  // Any further dash stays in the second half: "10-20-30" fails there, as "20-30" is not a time.
  const std::string_view ends[2] = {text.substr(0, dash), text.substr(dash + 1)};
  std::optional<double>* into[2] = {&w.from, &w.to};
  for (int i = 0; i < 2; ++i) {
    if (ends[i].empty()) continue;
    if (w.byDate) {
      auto ms = ParseWallClock(ends[i]);
      if (!ms) return std::unexpected(ms.error());
      *into[i] = static_cast<double>(*ms);
    } else {
      auto s = ParseMediaTime(ends[i]);
      if (!s) return std::unexpected(s.error());
      *into[i] = *s;
    }
  }
  if (w.from && w.to && *w.to <= *w.from) {
    return std::unexpected(Error::New("the end " + Quote(ends[1]) + " is not after the start " +
                                      Quote(ends[0])));
  }
  return w;
}

std::expected<WindowPick, Error> PickWindow(const Playlist& pl, const TimeWindow& window) {
  const size_t n = listedCount(pl);
  const std::vector<std::optional<double>> at = startsOf(pl, n, window.byDate);
  if (window.byDate && std::ranges::none_of(at, [](const auto& a) { return a.has_value(); })) {
    return std::unexpected(Error::New(
        "the playlist has no EXT-X-PROGRAM-DATE-TIME to place a window of dates in"));
  }
  // Infinities stand for open ends, so the comparisons and the clamping below need no special
  // case.
  const double from = window.from.value_or(-INFINITY);
  const double to = window.to.value_or(INFINITY);
  // Durations in the window's unit.
  const double unit = window.byDate ? 1000 : 1;
  WindowPick pick;
  bool found = false;
  double media = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = std::max(pl.segments[i].duration, 0.0);
    const std::optional<double>& s = at[i];
    const bool overlaps =
        s && *s < to && (*s + d * unit > from || (d <= 0 && *s >= from));
    if (overlaps) {
      if (!found) {
        found = true;
        pick.first = i;
        pick.start = media;
        // Only the first overlapping segment sets the start. By date, a segment at media second 12
        // whose date is 2000 ms before `from` gives 12 + 2000 / 1000 = 14.
        pick.cutFrom = media + std::max(0.0, (from - *s) / unit);
      }
      pick.last = i + 1;
      pick.end = media + d;
      // Overwritten by each later overlap, so the last one decides. An open end gives min(d,
      // infinity) = d, the segment's own end.
      pick.cutTo = media + std::min(d, (to - *s) / unit);
    }
    media += d;
  }
  if (!found) {
    return std::unexpected(Error::New(
        "-range selects no segment: the playlist's " + std::to_string(n) + " segments span " +
        WindowPointText(0, false) + " to " + WindowPointText(media, false)));
  }
  return pick;
}

Playlist SliceToWindow(const Playlist& pl, const WindowPick& pick) {
  Playlist out = pl;
  out.segments.clear();
  KeyRef key;
  // A byte range without an offset continues the previous range of its
  // resource, which may be among the segments left out.
  std::map<std::string, int64_t> rangeEnds;
  // Starts at 0 rather than pick.first, because the key and the range ends must be gathered from
  // the segments that are dropped.
  for (size_t i = 0; i < pick.last && i < pl.segments.size(); ++i) {
    SegmentEntry seg = pl.segments[i];
    if (seg.keyInfo) key = seg.keyInfo;
    if (seg.byteRange) {
      if (!seg.byteRange->offset) {
        auto it = rangeEnds.find(seg.uri);
        // After a range of 1000 bytes at offset 0, a 500-byte range of the same URI without an
        // offset gets 1000, and the next such one 1500.
        seg.byteRange->offset = it == rangeEnds.end() ? 0 : it->second;
      }
      const int64_t off = *seg.byteRange->offset;
      // Compares by subtraction, since adding first could overflow a signed integer. The end
      // saturates at INT64_MAX.
      rangeEnds[seg.uri] = off > INT64_MAX - seg.byteRange->length ? INT64_MAX
                                                                    : off + seg.byteRange->length;
    }
    if (i < pick.first) continue;
    // Only the first kept segment needs this; later ones still inherit from their predecessors in
    // the slice.
    if (i == pick.first && !seg.keyInfo) seg.keyInfo = key;
    out.segments.push_back(std::move(seg));
  }
  if (!out.segments.empty()) out.mediaSequence = out.segments.front().sequenceNumber;
  // The listing's span of dates is the whole playlist's: not this one's.
  out.firstDate.reset();
  out.lastDate.reset();
  return out;
}

std::string WindowPointText(double value, bool byDate) {
  if (byDate) return FormatDateTimeMillis(std::llround(value));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f s", value);
  return buf;
}

std::expected<RecordStart, Error> ParseRecordStart(std::string_view text) {
  RecordStart start;
  if (text == "start") return start;
  if (text == "edge") {
    start.kind = RecordStart::Kind::kEdge;
    return start;
  }
  // Nine digits at most keep the value within size_t, which is why the from_chars result goes
  // unchecked.
  if (allDigits(text) && text.size() <= 9) {
    start.kind = RecordStart::Kind::kBack;
    std::from_chars(text.data(), text.data() + text.size(), start.back);
    return start;
  }
  if (IsDateTime(text)) {
    start.kind = RecordStart::Kind::kDate;
    start.date = DateTimeMillis(text);
    return start;
  }
  return std::unexpected(Error::New(
      "-from wants edge, start, a number of segments or a date and time with a zone "
      "(2027-01-04T20:00:00Z): " + Quote(text)));
}

std::expected<size_t, Error> RecordStartIndex(const Playlist& pl, const RecordStart& start) {
  const size_t n = listedCount(pl);
  switch (start.kind) {
    case RecordStart::Kind::kStart:
      return 0;
    case RecordStart::Kind::kEdge:
    case RecordStart::Kind::kBack: {
      // The last segment that starts at least three target durations
      // before the end (the oldest when none does).
      const double keep = 3 * std::max(pl.targetDuration, 0.0);
      size_t edge = 0;
      double fromEnd = 0;
      // The test decrements i before the body runs, so the unsigned index visits n - 1 down to 0
      // without wrapping, and an empty list skips the loop.
      for (size_t i = n; i-- > 0;) {
        fromEnd += std::max(pl.segments[i].duration, 0.0);
        // The small tolerance absorbs rounding in the summed durations. With a target of 6 and ten
        // 6-second segments, the sum reaches 18 at index 7.
        if (fromEnd >= keep - 1e-3) {
          edge = i;
          break;
        }
      }
      if (start.kind == RecordStart::Kind::kEdge) return edge;
      // Going back further than the list reaches stops at 0 instead of wrapping around.
      return edge > start.back ? edge - start.back : 0;
    }
    case RecordStart::Kind::kDate:
      break;
  }
  const bool dated = std::ranges::any_of(pl.segments, [](const SegmentEntry& s) { return s.date.has_value(); });
  if (!dated) {
    return std::unexpected(Error::New(
        "-from: the playlist has no EXT-X-PROGRAM-DATE-TIME to find the date in"));
  }
  for (size_t i = 0; i < n; ++i) {
    const SegmentEntry& seg = pl.segments[i];
    if (!seg.date) continue;
    const double end = static_cast<double>(*seg.date) + std::max(seg.duration, 0.0) * 1000;
    // Strictly greater, so a date exactly at a segment's end belongs to the next one. A date in a
    // gap between segments also selects the one after the gap.
    if (end > static_cast<double>(start.date)) return i;
  }
  return n;
}

}  // namespace hlsfetch
