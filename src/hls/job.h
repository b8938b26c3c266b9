#pragma once

// What the walk over a playlist hands to the workers: one job per resource
// to store, and where the maps go in the output.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"

namespace hlsfetch {

// What a job stores, and so which temporary file holds it.
enum class JobKind {
  kSegment,  // a media segment: "<id>.tmp", the id's bits read as a signed decimal
  kMap,      // an initialisation section: "map-<n>.tmp", a name no segment's file can have
};

// One resource to store: a media segment or an initialisation section (a
// map), where from, and how to decrypt it. The key and IV buffers are shared
// between jobs and never changed once handed out.
struct job {
  uint64_t id = 0;  // media sequence number; for a map, the map's number
  std::string url;  // a location: URL or local path
  std::shared_ptr<const std::vector<uint8_t>> key;  // null or empty: clear
  std::shared_ptr<const std::vector<uint8_t>> iv;   // 16 bytes when key set
  JobKind kind = JobKind::kSegment;
  // Only these bytes of the resource (a sub-range segment or map).
  std::optional<ByteSpan> range;
  // A segment's place in its track's output, counted over the track by
  // whoever hands out the jobs.
  uint64_t order = 0;
  // The track of the run it belongs to (the video, an audio, subtitles):
  // an index into the run's tracks, 0 in a run of one playlist.
  size_t track = 0;
  // Its place among the jobs of every track, in the order they were
  // planned: the memory the stored jobs wait in favours the earliest. In a
  // run of one playlist, a segment's `order`.
  uint64_t rank = 0;
  // Attempts of it made in earlier hands, which count against -retry: a
  // refused request and each fresh load of the playlist that renewed its
  // URL (it expired: 401, 403, 410).
  int64_t attemptsMade = 0;
  // A fresh load of the playlist gave it no other URL: its refusals are
  // tried as any failure's, without another load.
  bool settled = false;
  bool hasKey() const { return key && !key->empty(); }
  bool isMap() const { return kind == JobKind::kMap; }
  // How messages name the job: "seg <id>" or "map <id>".
  std::string label() const;
};

}  // namespace hlsfetch
