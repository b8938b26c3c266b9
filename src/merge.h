#pragma once

// Joining the stored temporary files, in playlist order, into the output.

#include <cstdint>
#include <span>
#include <string>

#include "error.h"
#include "workdir.h"

namespace hlsfetch {

// An initialisation section's place in the output: the temporary file of
// map number `map` goes right before the segment at index `before` of the
// merge's seqIDs.
struct MapPlacement {
  size_t before = 0;
  uint64_t map = 0;
  bool operator==(const MapPlacement&) const = default;
};

// Logs "merging...", then joins the temporary files of `seqIDs` (in that
// order, neither sorted nor deduplicated) from `dir` into the file `output`,
// created or truncated first, with the maps of `maps` (in ascending
// `before` order) each in front of its segment, and removes each file once
// copied for the last time (a map that comes back after another one is
// copied again). A file that cannot be removed stays. Errors: "create file
// error: ...", "open temp file error: ...", "write to merged file error:
// ...". Nothing is undone after a failure: the output keeps what was
// copied, and the temporary files not yet copied stay where they are. Runs
// alone: no worker may touch `dir` meanwhile.
[[nodiscard]] Error merge(const std::string& output, const WorkDir& dir,
                         std::span<const uint64_t> seqIDs,
                         std::span<const MapPlacement> maps = {});

}  // namespace hlsfetch
