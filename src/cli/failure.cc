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

std::string lineFor(const Error& err, std::string_view output) {
  if (err.Is(ErrPlaylistStage)) return "decode m3u8 file failed: " + err.message();
  if (err.Is(ErrDownloadStage)) {
    if (err.Is(ErrBrokenPipe)) return closedLine(output);
    // A segment that failed every attempt, and a recording with gaps,
    // have their own lines.
    if (err.Is(ErrSegmentFailed) || err.Is(ErrRecordingGaps)) return err.message();
    return "download failed: " + err.message();
  }
  if (err.Is(ErrJoinStage)) {
    if (err.Is(ErrBrokenPipe)) return closedLine(output);
    return "join failed: " + err.message();
  }
  return err.message();
}

std::string kindOf(const Error& err) {
  if (err.Is(ErrPlaylistStage)) return "playlist";
  if (err.Is(ErrDownloadStage)) return "download";
  if (err.Is(ErrJoinStage)) return "join";
  return "setup";
}

}  // namespace

const Error ErrPlaylistStage = Error::New("loading a playlist");
const Error ErrDownloadStage = Error::New("downloading");
const Error ErrJoinStage = Error::New("joining");

Error InStage(const Error& stage, const Error& err) { return Error::Marked(err, stage); }

RunFailure FailureOf(const Error& err, int signal, std::string_view output) {
  if (signal != 0) {
    // A stopped download and a stopped join say what they keep; a stop
    // before them (a FIFO with no writer yet, a server that does not
    // answer) has nothing to keep but must still say why the run ended.
    std::string line;
    if (err.Is(ErrPlaylistStage)) line = "stopped while loading a playlist: " + err.message();
    return RunFailure{128 + signal, std::move(line), signal, "signal"};
  }
  return RunFailure{1, lineFor(err, output), 0, kindOf(err)};
}

}  // namespace hlsfetch
