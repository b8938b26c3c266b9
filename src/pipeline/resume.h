#pragma once

// Resuming an interrupted download: what an earlier run of the same stream
// left (the part file's length and the temporary files its journal lists),
// and the line that tells the user how to keep what this run leaves.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/journal.h"
#include "store/output.h"
#include "store/workdir.h"

namespace hlsfetch {

// What this run keeps of an earlier one.
struct Kept {
  std::vector<StoredFile> files;
  std::unordered_map<uint64_t, uint64_t> segments;  // id -> size, in files
  std::unordered_set<uint64_t> maps;
  // How far the output's part file got, when it is still there and at
  // least that long.
  std::optional<PartState> part;
};

// Reads the journal in `dir` for a run with -resume: the files it lists
// for this very `stream` that are still there at their size, taken over in
// `dir`, and the part file's state when the part file at `partAt` (none:
// -nomerge or a direct output) is proven the one journaled (its PartCheck
// as journaled; a journal of an older version, without one, proves
// none). Says in one line why a journal is not used, or why its part
// file is not ("resume: <part> is not the part file the journal in <dir>
// describes: its segments are fetched again"); logs "resuming: <n> of
// <listed> segments already stored".
Kept ResumeFrom(WorkDir& dir, const std::string& stream, int64_t listed,
                const std::optional<PartAt>& partAt);

// For a run without -resume: when the journal in `dir` is of this very
// `stream` and lists stored segments, one line on logErr says how many and
// that -resume keeps them; the run then starts afresh.
void TellOfEarlierRun(WorkDir& dir, const std::string& stream);

// After a run that did not complete: when `stored` segments stay behind
// (in the part file and in temporary files), one line says how many and
// that -resume keeps them; with nothing stored, the journal goes.
void LeaveForResume(Journal* journal, WorkDir& dir, int64_t listed, uint64_t stored);

}  // namespace hlsfetch
