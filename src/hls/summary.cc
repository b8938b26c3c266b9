/*
 * Reduces a parsed media playlist to a summary and renders that summary as text lines.
 * SummarizeMedia walks the maps and segments to gather counts, durations and encryption methods,
 * and SummaryLines turns the result into labelled strings. Date-times go through milliseconds
 * since 1970 in UTC: DateTimeMillis parses the text, durations are added as plain integers, and
 * FormatDateTimeMillis writes the sum back. The parsing does no validation of its own, so
 * malformed text yields a wrong number and not an error.
 */
#include "hls/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace hlsfetch {

namespace {

// The value of the `n` digits of `s` from `at`; the parser checked them.
int64_t digits(std::string_view s, size_t at, size_t n) {
  int64_t v = 0;
  // Stops at the end of `s`, so an absent field reads as 0 and a short one is not scaled: "5" with
  // n = 2 gives 5.
  for (size_t i = at; i < at + n && i < s.size(); ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as part of the previous year, which puts the leap day at the end of
  // the shifted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from March 1: April 1 gives (153 * 1 + 2) / 5 + 1 - 1 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// `value` with at most three decimals, trailing zeros dropped.
std::string seconds(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  // "%.3f" prints a decimal point, which stops the zero stripping: 10.000 becomes "10." and then
  // "10", not "1".
  if (s.back() == '.') s.pop_back();
  return s + " s";
}

}  // namespace

int64_t DateTimeMillis(std::string_view text) {
  const int64_t days = daysFromCivil(digits(text, 0, 4), digits(text, 5, 2), digits(text, 8, 2));
  int64_t ms = ((days * 24 + digits(text, 11, 2)) * 60 + digits(text, 14, 2)) * 60 +
               digits(text, 17, 2);
  ms *= 1000;
  // The clamp keeps substr from throwing on text shorter than 19 characters.
  std::string_view zone = text.substr(std::min<size_t>(19, text.size()));
  if (zone.starts_with('.')) {
    size_t n = 1;
    while (n < zone.size() && zone[n] >= '0' && zone[n] <= '9') ++n;
    // Padding makes short fractions scale correctly: ".5" becomes "5000" and reads as 500 ms.
    // Digits past the third are dropped, not rounded.
    const std::string fraction = std::string(zone.substr(1, n - 1)) + "000";
    ms += digits(fraction, 0, 3);
    zone.remove_prefix(n);
  }
  if (zone.starts_with('+') || zone.starts_with('-')) {
    // Accepts "+05:30", "+0530" and "+05"; the first two give 330 minutes, the last 300.
    const size_t minutesAt = zone.size() > 3 && zone[3] == ':' ? 4 : 3;
    const int64_t offset = digits(zone, 1, 2) * 60 + (zone.size() > 3 ? digits(zone, minutesAt, 2) : 0);
    // A zone ahead of UTC names an earlier instant.
    ms -= (zone[0] == '+' ? 1 : -1) * offset * 60000;
  }
  return ms;
}

std::string FormatDateTimeMillis(int64_t millis) {
  const int64_t dayMs = 86400000;
  // Rounds down, not toward zero, so that `rest` stays non-negative: -1 ms is day -1 with rest
  // 86399999, the last millisecond of 1969-12-31.
  int64_t days = millis >= 0 ? millis / dayMs : -((-millis + dayMs - 1) / dayMs);
  const int64_t rest = millis - days * dayMs;
  // Civil date from days (the inverse of daysFromCivil).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out leap days before dividing, so the last day of an era, 146096, gives 145999 / 365 =
  // 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return buf;
}

MediaSummary SummarizeMedia(const Playlist& media) {
  MediaSummary s;
  s.ended = media.endList;
  if (!media.playlistType.empty()) {
    s.kind = media.playlistType;
  } else {
    s.kind = media.endList ? "VOD" : "live";
  }
  s.segments = media.segments.size();
  s.targetDuration = media.targetDuration;
  s.mediaSequence = media.mediaSequence;
  s.maps = media.maps.size();
  auto addMethod = [&s](const std::string& method) {
    if (method.empty() || method == "NONE") return;
    // Keeps each method once, in order of first appearance, with those of maps ahead of those of
    // segments.
    if (std::find(s.methods.begin(), s.methods.end(), method) == s.methods.end()) {
      s.methods.push_back(method);
    }
  };
  for (const MapEntry& m : media.maps) {
    if (m.key) addMethod(m.key->method);
  }
  for (const SegmentEntry& seg : media.segments) {
    s.duration += seg.duration;
    s.discontinuities += seg.discontinuity;
    s.gaps += seg.gap;
    if (seg.keyInfo) addMethod(seg.keyInfo->method);
  }
  // Without both dates the two strings stay empty, and SummaryLines prints "none" for the range.
  if (media.firstDate && media.lastDate) {
    s.dateStart = FormatDateTimeMillis(DateTimeMillis(media.firstDate->text));
    double after = 0;
    // The end is the last date plus the segments from its own onward: with ten 6 s segments and
    // the last date on index 8, it adds 12 s.
    for (size_t i = media.lastDate->segment; i < media.segments.size(); ++i) {
      after += media.segments[i].duration;
    }
    // Bounded (a million years of EXTINF) so that no playlist overflows it.
    const double ms = std::clamp(after * 1000, 0.0, 3.2e16);
    s.dateEnd = FormatDateTimeMillis(DateTimeMillis(media.lastDate->text) +
                                     static_cast<int64_t>(std::llround(ms)));
  }
  return s;
}

std::vector<std::string> SummaryLines(const MediaSummary& s) {
  std::string methods;
  for (const std::string& m : s.methods) methods += (methods.empty() ? "" : ", ") + m;
  // The suffix matters for a declared type such as "EVENT"; an undeclared ended playlist is
  // already "VOD".
  return {
      "kind: " + s.kind + (s.ended && s.kind != "VOD" ? ", ended" : ""),
      "segments: " + std::to_string(s.segments),
      "duration: " + seconds(s.duration),
      "target duration: " + seconds(s.targetDuration),
      "media sequence: " + std::to_string(s.mediaSequence),
      "encryption: " + (methods.empty() ? std::string("none") : methods),
      "maps: " + std::to_string(s.maps),
      "discontinuities: " + std::to_string(s.discontinuities),
      "gaps: " + std::to_string(s.gaps),
      "program date-time: " +
          (s.dateStart.empty() ? std::string("none") : s.dateStart + " to " + s.dateEnd),
  };
}

}  // namespace hlsfetch
