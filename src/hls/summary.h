#pragma once

// What -list says of a media playlist: its kind, its size in segments and
// seconds, and what a download of it would meet (keys, maps,
// discontinuities, dates).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hls/playlist.h"

namespace hlsfetch {

struct MediaSummary {
  // "VOD" (EXT-X-PLAYLIST-TYPE:VOD, or no type and EXT-X-ENDLIST),
  // "EVENT", or "live" (no type, no EXT-X-ENDLIST).
  std::string kind;
  bool ended = false;  // EXT-X-ENDLIST
  size_t segments = 0;
  double duration = 0;  // the EXTINF durations added up, seconds
  double targetDuration = 0;
  uint64_t mediaSequence = 0;
  // The METHODs of its keys other than NONE, each once, in order of first
  // use; empty when nothing is encrypted.
  std::vector<std::string> methods;
  size_t maps = 0;             // EXT-X-MAP tags
  size_t discontinuities = 0;  // segments after an EXT-X-DISCONTINUITY
  size_t gaps = 0;             // segments marked EXT-X-GAP
  // The EXT-X-PROGRAM-DATE-TIME span in UTC with milliseconds
  // ("2024-05-01T10:00:00.000Z"): the first tag's date, and where the last
  // segment ends (the last tag's date, then the durations of its segment
  // and those after it); both "" without a tag.
  std::string dateStart;
  std::string dateEnd;
};

MediaSummary SummarizeMedia(const Playlist& media);

// The summary as -list shows it, one "name: value" line each:
//   kind: VOD                    (EVENT and ended: "kind: EVENT, ended")
//   segments: 12
//   duration: 36.5 s
//   target duration: 4 s
//   media sequence: 0
//   encryption: AES-128          ("none", several joined by ", ")
//   maps: 1
//   discontinuities: 0
//   gaps: 0
//   program date-time: 2024-05-01T10:00:00.000Z to 2024-05-01T10:00:36.500Z   (or "none")
std::vector<std::string> SummaryLines(const MediaSummary& summary);

// Milliseconds since 1970 in UTC of an EXT-X-PROGRAM-DATE-TIME value that
// the playlist parser took (an ISO 8601 date and time with a zone);
// digits of a second past the third are dropped.
int64_t DateTimeMillis(std::string_view text);

// Milliseconds since 1970 as "2024-05-01T10:00:36.500Z".
std::string FormatDateTimeMillis(int64_t millis);

}  // namespace hlsfetch
