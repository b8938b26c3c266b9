#include "cli/failure.h"

#include "base/file.h"
#include "pipeline/download.h"
#include "pipeline/worker.h"

namespace hlsfetch {

namespace {

std::string lineFor(RunStage stage, const Error& err) {
  switch (stage) {
    case RunStage::kCheck:
    case RunStage::kVariant:
      return err.message();
    case RunStage::kPlaylist:
      return "decode m3u8 file failed: " + err.message();
    case RunStage::kDownload:
      if (err.Is(ErrBrokenPipe)) return "standard output closed before the end of the stream";
      // A segment that failed every attempt, and a recording with gaps,
      // have their own lines.
      if (err.Is(ErrSegmentFailed) || err.Is(ErrRecordingGaps)) return err.message();
      return "download failed: " + err.message();
    case RunStage::kJoin:
      if (err.Is(ErrBrokenPipe)) return "standard output closed before the end of the stream";
      return "join failed: " + err.message();
  }
  return err.message();
}

}  // namespace

RunFailure FailureOf(RunStage stage, const Error& err, int signal) {
  if (signal != 0) return RunFailure{128 + signal, "", signal};
  return RunFailure{1, lineFor(stage, err), 0};
}

}  // namespace hlsfetch
