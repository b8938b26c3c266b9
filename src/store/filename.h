#pragma once

// Every name of a file or directory that a run makes, made here, and the
// names of its temporary directory recognised here: a name changed in this
// file changes for whoever writes the file and whoever finds it again
// (a -resume, the check that no output takes a temporary file's name).
// Text only: nothing here touches the file system.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hls/job.h"

namespace hlsfetch {

// The files of a run's temporary directory (-t, the run's own below it, or
// a rendition's below that).

// The lock file's name in the directory.
inline constexpr const char* kLockName = ".hlsfetch.lock";
// The journal's (see journal.h).
inline constexpr const char* kJournalFileName = ".hlsfetch.journal";
// Where the journal at `journalPath` is written first, to be renamed over it:
// the same name with ".new" after it.
std::string JournalNewPath(std::string_view journalPath);

// A temporary file's name: a segment's "<id>.tmp", the id's bits read as a
// signed decimal ("-1.tmp" for the largest id), a map's "map-<n>.tmp", a
// name no segment's file can have.
std::string TempFileName(JobKind kind, uint64_t id);

// What a file of the temporary directory is to the run.
enum class FileType {
  kSegment,     // TempFileName(JobKind::kSegment, number)
  kMap,         // TempFileName(JobKind::kMap, number)
  kLock,        // kLockName
  kJournal,     // kJournalFileName
  kJournalNew,  // JournalNewPath(kJournalFileName)
};

// Whether `name` (one component, no directory) is one of the names above,
// with its type in `*type` and, for a segment's or a map's, its number in
// `*number` (unchanged for the others). A segment's or a map's digits
// that the run would not write (leading zeros, "-0", more than 64 bits
// hold) still name that kind, the number wrapping as unsigned arithmetic
// does: a file of such a name in the directory is no user's to keep.
[[nodiscard]] bool ParseFileName(std::string_view name, uint64_t* number, FileType* type);

// The directory of one run's files below -t when its segments are joined
// into `output` (its absolute path; "-" for standard output), so that runs
// with other outputs share -t without meeting: ".hlsfetch-", the output's
// file name made safe (its leading dots dropped, each byte but a letter, a
// digit, ".", "_", "-" and "+" made "_", at most kRunDirStemMax bytes of
// it), "-", then 8 hex digits of a hash of the whole path (32-bit FNV-1a),
// so that outputs of one name in two folders differ:
// "/home/me/show.mp4" gives ".hlsfetch-show.mp4-" and its 8 digits.
// Standard output's is ".hlsfetch-stdout". One output gives one name in
// every run, which is how -resume finds an earlier run's files.
inline constexpr size_t kRunDirStemMax = 48;
std::string RunDirName(std::string_view output);

// A rendition's own temporary directory below -t: "audio" or "subs" for
// the first of its kind, then "audio2", "subs3" and so on (`index` counts
// the renditions of the kind from 0).
enum class RenditionKind { kAudio, kSubtitles };
std::string RenditionDirName(RenditionKind kind, size_t index);

// A stored rendition's file in its directory: "joined" and `extension`
// (".ts" gives "joined.ts"; subtitles are "joined.vtt").
std::string JoinedName(std::string_view extension);

// The files beside the output.

// The name the output is written under until it is complete:
// "<output>.part".
std::string PartPath(const std::string& output);

// The part file's name within the directory of `output`.
std::string PartName(const std::string& output);

// The file the remux of `output` is written to before it is renamed:
// "<output>.remux.part".
std::string RemuxPartPath(const std::string& output);

// The file for a separate audio rendition beside `output`: `output` without
// its extension (the last "." in its file name, not a leading one), then
// ".audio", then `extension`: "show.ts" and ".ts" give "show.audio.ts".
std::string AudioOutputPath(std::string_view output, std::string_view extension);

// The file of the `n`th discontinuity stretch (from 1) of a -split
// output: "show.mp4" and 2 give "show.2.mp4", "show" gives "show.2".
std::string StretchPath(std::string_view output, size_t n);

// The WebVTT file of a subtitle rendition beside `output`: `output` without
// its extension (as AudioOutputPath), then "." and `tag`, then ".vtt":
// "show.mp4" and "en" give "show.en.vtt".
std::string SubtitlesPath(std::string_view output, std::string_view tag);

}  // namespace hlsfetch
