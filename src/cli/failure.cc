#include "cli/failure.h"

#include "base/file.h"
#include "base/quote.h"
#include "pipeline/download.h"
#include "pipeline/worker.h"

namespace hlsfetch {

namespace {

// The line of a write to a pipe whose reader has gone.
std::string closedLine(std::string_view output) {
  if (output == "-") return "standard output closed before the end of the stream";
  return "output " + Printable(output) + " closed by its reader before the end of the stream";
}

std::string lineFor(RunStage stage, const Error& err, std::string_view output) {
  switch (stage) {
    case RunStage::kCheck:
    case RunStage::kVariant:
      return err.message();
    case RunStage::kPlaylist:
      return "decode m3u8 file failed: " + err.message();
    case RunStage::kDownload:
      if (err.Is(ErrBrokenPipe)) return closedLine(output);
      // A segment that failed every attempt, and a recording with gaps,
      // have their own lines.
      if (err.Is(ErrSegmentFailed) || err.Is(ErrRecordingGaps)) return err.message();
      return "download failed: " + err.message();
    case RunStage::kJoin:
      if (err.Is(ErrBrokenPipe)) return closedLine(output);
      return "join failed: " + err.message();
  }
  return err.message();
}

}  // namespace

RunFailure FailureOf(RunStage stage, const Error& err, int signal, std::string_view output) {
  if (signal != 0) {
    // A stopped download and a stopped join say what they keep; a stop
    // before them (a FIFO with no writer yet, a server that does not
    // answer) has nothing to keep but must still say why the run ended.
    std::string line;
    if (stage == RunStage::kPlaylist) line = "stopped while loading a playlist: " + err.message();
    return RunFailure{128 + signal, std::move(line), signal};
  }
  return RunFailure{1, lineFor(stage, err, output), 0};
}

}  // namespace hlsfetch
