#pragma once

// Joining the stored temporary files, in playlist order, into the output.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// Joins the temporary files of `seqIDs` (in that order, neither sorted nor
// deduplicated) from `dir` into `output`, with the maps of `maps` (in
// ascending `before` order) each in front of its segment (a map that comes
// back after another one is copied again). Both lists must outlive the
// Merge.
//
// A regular output (or none yet) is written as PartPath(output), created
// without following a symbolic link, and renamed over `output` only after
// its last byte and a successful close: a merge that fails or is stopped
// never leaves a short file under the output's name, and removes the part
// file. Anything else at `output` (a device such as /dev/null, a FIFO) is
// written directly, and so is the standard output for kStdoutOutput (a
// reader that closes it early fails the merge with ErrBrokenPipe as cause,
// provided SIGPIPE is ignored).
//
// The join may start while the files are still being stored (AppendStored),
// so that little of it is left once the last one is: a regular output only.
// Until Finish no file is removed, so a run that fails or dies meanwhile
// leaves every stored file where it was (Abandon removes the part file).
class Merge {
 public:
  Merge(std::string output, WorkDir& dir, std::span<const uint64_t> seqIDs,
        std::span<const MapPlacement> maps);
  ~Merge();
  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // Whether the output can be joined into ahead of Finish: a regular file
  // or none, not yet finished or abandoned.
  bool early() const;

  // Appends, in order, the files from where the join stands for as long as
  // `stored(kind, id)` says the next one is complete, and keeps them. Any
  // thread, one at a time, while others store later files. On an error the
  // caller abandons the early join (Finish then starts over).
  [[nodiscard]] Error AppendStored(const std::function<bool(TempKind, uint64_t)>& stored);
  uint64_t appended() const;  // bytes in the part file so far

  // Gives the early join up: the part file goes; every file stays.
  void Abandon();

  // Logs "merging...", then appends every file not yet joined and
  // completes the output. Each temporary file is removed once copied for
  // the last time (those joined early, at the start); if the merge then
  // fails or is stopped, the removed ones are put back from the part file
  // before it goes, so a failed merge loses nothing (should that fail too,
  // the part file stays and the error names it). A file that cannot be
  // removed stays. A direct output keeps every file until the end.
  //
  // Errors: "create file error: ...", "open temp file error: ...", "write to
  // merged file error: ...", or ErrCanceled when `stop` is requested
  // (checked between files). No worker may touch `dir` meanwhile. With
  // `written`, the bytes of the complete output.
  [[nodiscard]] Error Finish(std::stop_token stop = {}, uint64_t* written = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Merge(output, dir, seqIDs, maps).Finish(stop, written).
[[nodiscard]] Error merge(const std::string& output, WorkDir& dir,
                         std::span<const uint64_t> seqIDs,
                         std::span<const MapPlacement> maps = {}, std::stop_token stop = {},
                         uint64_t* written = nullptr);

}  // namespace hlsfetch
