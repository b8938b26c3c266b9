#pragma once

// How a run that did not complete ends: the one place that decides the
// words of the fatal line and the exit status.

#include <string>
#include <string_view>

#include "base/error.h"

namespace hlsfetch {

// Where in the run an error came from, marked on it (InStage) by the step
// that failed; it decides what the fatal line says before the error's own
// text. An error with none of these marks comes from the checks of the
// settings, the directories and the output before any request, or from
// the choice of a master playlist's variant: its text is the whole line.
//
// Reading the playlist of -i, or a variant's or rendition's media
// playlist: "decode m3u8 file failed: <error>".
extern const Error ErrPlaylistStage;
// Downloading and merging the segments: "download failed: <error>", save
// for the errors that carry their own line.
extern const Error ErrDownloadStage;
// Joining the downloaded renditions into the output by a remux: "join
// failed: <error>".
extern const Error ErrJoinStage;

// `err` marked with `stage` (one of the above); success stays success.
[[nodiscard]] Error InStage(const Error& stage, const Error& err);

// The end of a run that did not complete.
struct RunFailure {
  int status = 1;    // the exit status
  std::string line;  // the fatal line for logErr, without date and time
  // Nonzero when a signal stopped the run: the process then dies of it, so
  // that the shell sees it, after writing `line` as a log line (not a
  // fatal one) when there is one.
  int signal = 0;
  // What failed, for a "failure" event: "playlist", "download", "join" by
  // the stage, "signal" for a stop, "usage" for a refused command line,
  // "setup" for the checks before any request.
  std::string kind = "setup";
  bool operator==(const RunFailure&) const = default;
};

// The failure for `err`, by its stage mark. A reader of the output that
// went away (ErrBrokenPipe) is named by `output`, -o as the run resolved
// it ("-" for standard output). With a nonzero `signal` (one that stopped
// the run), the process is to die of that signal instead: status 128 +
// signal, with the line "stopped while loading a playlist: <error>" for
// ErrPlaylistStage (nothing was downloaded yet to say anything of) and
// none for the other stages, whose own lines said what they keep.
[[nodiscard]] RunFailure FailureOf(const Error& err, int signal = 0,
                                   std::string_view output = "-");

}  // namespace hlsfetch
