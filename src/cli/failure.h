#pragma once

// How a run that did not complete ends: the one place that decides the
// words of the fatal line and the exit status.

#include <string>

#include "base/error.h"

namespace hlsfetch {

// Where in the run an error came from; it decides what the fatal line says
// before the error's own text.
enum class RunStage {
  // The settings, the directories and the output, checked before any
  // request: the error's text is the whole line.
  kCheck,
  // Reading the playlist of -i, or a variant's or rendition's media
  // playlist: "decode m3u8 file failed: <error>".
  kPlaylist,
  // Choosing a master playlist's variant: the error's text.
  kVariant,
  // Downloading and merging the segments: "download failed: <error>",
  // save for the errors that carry their own line.
  kDownload,
  // Joining the downloaded renditions into the output by a remux: "join
  // failed: <error>".
  kJoin,
};

// The end of a run that did not complete.
struct RunFailure {
  int status = 1;    // the exit status
  std::string line;  // the fatal line for logErr, without date and time
  // Nonzero when a signal stopped the run: the process then dies of it, so
  // that the shell sees it, and no line is written.
  int signal = 0;
  bool operator==(const RunFailure&) const = default;
};

// The failure for `err` from `stage`. With a nonzero `signal` (one that
// stopped the run), the process is to die of that signal instead: status
// 128 + signal and no line.
[[nodiscard]] RunFailure FailureOf(RunStage stage, const Error& err, int signal = 0);

}  // namespace hlsfetch
