#pragma once

// Joining the stored temporary files, in playlist order, into the output.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "store/workdir.h"

namespace hlsfetch {

// The output name that means the process's standard output, written
// directly like a device.
inline constexpr std::string_view kStdoutOutput = "-";

// The merge list without the segments in `drop` (those of a recording that
// were never stored): a map placed before a segment left out goes before
// the next segment kept, unless that one's map is in place already.
void LeaveOut(const std::unordered_set<uint64_t>& drop, std::vector<uint64_t>& seqIDs,
              std::vector<MapPlacement>& maps);

// The name the output is written under until it is complete.
std::string PartPath(const std::string& output);

// Logs "merging...", then joins the temporary files of `seqIDs` (in that
// order, neither sorted nor deduplicated) from `dir` into `output`, with the
// maps of `maps` (in ascending `before` order) each in front of its
// segment (a map that comes back after another one is copied again).
//
// A regular output (or none yet) is written as PartPath(output), created
// without following a symbolic link, and renamed over `output` only after
// its last byte and a successful close: a merge that fails or is stopped
// never leaves a short file under the output's name, and removes the part
// file. Anything else at `output` (a device such as /dev/null, a FIFO) is
// written directly, and so is the standard output for kStdoutOutput (a
// reader that closes it early fails the merge with ErrBrokenPipe as cause,
// provided SIGPIPE is ignored). Each temporary file is removed once copied
// for the last time; if the merge then fails or is stopped, the removed ones
// are put back from the part file before it goes, so a failed merge loses
// nothing (should that fail too, the part file stays and the error names
// it). A file that cannot be removed stays. A direct output keeps every
// file until the end.
//
// Errors: "create file error: ...", "open temp file error: ...", "write to
// merged file error: ...", or ErrCanceled when `stop` is requested (checked
// between files). Runs alone: no worker may touch `dir` meanwhile.
// With `written`, the bytes of the complete output.
[[nodiscard]] Error merge(const std::string& output, WorkDir& dir,
                         std::span<const uint64_t> seqIDs,
                         std::span<const MapPlacement> maps = {}, std::stop_token stop = {},
                         uint64_t* written = nullptr);

}  // namespace hlsfetch
