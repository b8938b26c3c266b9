/*
 * Decides what a run can keep from an earlier one, and tells the user what is stored. ResumeFrom
 * checks the journal against the stream, then the part file and each temporary file against the
 * disk; whatever fails its check is left out of Kept, to be fetched again. The other two functions
 * only count and report, save that LeaveForResume flushes the journal and may remove it.
 */
#include "pipeline/resume.h"

#include <map>
#include <set>
#include <utility>

#include "base/file.h"
#include "base/log.h"

namespace hlsfetch {

namespace {

// Whether the part file at `at` is the one `part` describes: at least that
// long, its first part.length bytes those the journal checked.
bool provenPart(const PartAt& at, const PartState& part) {
  if (!part.check) return false;
  uint64_t size = 0;
  auto file = at.OpenRead(&size);
  // A longer file passes: with a journaled length of 1000, a file of 1200 bytes is judged by its
  // first 1000.
  if (!file || size < part.length) return false;
  auto check = PartCheck(*file, part.length);
  return check && *check == *part.check;
}

}  // namespace

Kept ResumeFrom(WorkDir& dir, const std::string& stream, int64_t listed,
                const std::optional<PartAt>& partAt) {
  Kept kept;
  auto old = ReadJournal(dir);
  if (!old) {
    if (old.error().Is(ErrNoJournal)) {
      logErr.Output("resume: no journal in " + dir.shown() + ": downloading every segment");
    } else {
      logErr.Output("resume: the journal in " + dir.shown() + " is damaged (" +
                    old.error().message() + "): starting afresh");
    }
    // Still empty here, which the caller sees as nothing kept.
    return kept;
  }
  if (old->stream != stream) {
    logErr.Output("resume: the journal in " + dir.shown() +
                  " is for another stream: starting afresh");
    return kept;
  }
  // A part file that fails the proof costs only its own segments; the temporary files below are
  // still tried.
  if (old->part && partAt) {
    if (provenPart(*partAt, *old->part)) {
      kept.part = old->part;
    } else if (old->part->segments > 0) {
      logErr.Output("resume: " + partAt->path() + " is not the part file the journal in " +
                    dir.shown() + " describes: its segments are fetched again");
    }
  }
  // A later line for the same file wins.
  std::map<std::pair<JobKind, uint64_t>, uint64_t> sizes;
  // The kind belongs to the key because a map and a segment may have the same id. Lines of 500 and
  // then 700 bytes for one file leave 700.
  for (const StoredFile& f : old->files) sizes[{f.kind, f.id}] = f.size;
  for (const auto& [which, size] : sizes) {
    const auto [kind, id] = which;
    // Adopt returns an error when it cannot take the file over, so a true result skips it.
    if (dir.Adopt(kind, id, size)) continue;  // not there as it was
    kept.files.push_back(StoredFile{kind, id, size});
    if (kind == JobKind::kMap) {
      kept.maps.insert(id);
    } else {
      kept.segments[id] = size;
    }
  }
  // Segments merged into the part file and those still in files of their own add up: 40 and 3 make
  // 43.
  const uint64_t inPart = kept.part ? kept.part->segments : 0;
  logger.Output("resuming: " + std::to_string(inPart + kept.segments.size()) + " of " +
                std::to_string(listed) + " segments already stored");
  return kept;
}

void TellOfEarlierRun(WorkDir& dir, const std::string& stream) {
  auto old = ReadJournal(dir);
  if (!old || old->stream != stream) return;
  // A set, so that a segment journaled twice counts once; maps are not counted. The counts come
  // from the journal alone, without a look at the files.
  std::set<uint64_t> files;
  for (const StoredFile& f : old->files) {
    if (f.kind == JobKind::kSegment) files.insert(f.id);
  }
  const uint64_t stored = (old->part ? old->part->segments : 0) + files.size();
  if (stored == 0) return;
  logErr.Output(std::to_string(stored) + " segments of an earlier run of this stream are stored in " +
                dir.shown() + ": -resume keeps them; starting afresh");
}

void LeaveForResume(Journal* journal, WorkDir& dir, int64_t listed, uint64_t stored) {
  if (journal == nullptr) return;
  journal->Flush();
  // The journal goes only when it lists no files either. With files but no stored segment it
  // stays, and nothing is said.
  if (stored == 0 && journal->files() == 0) {
    journal->Remove();
    return;
  }
  if (stored == 0) return;
  logErr.Output(std::to_string(stored) + " of " + std::to_string(listed) +
                " segments are stored in " + dir.shown() +
                ": run the same command with -resume to keep them");
}

}  // namespace hlsfetch
