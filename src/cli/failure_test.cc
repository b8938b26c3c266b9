#include "cli/failure.h"

#include <gtest/gtest.h>

#include <csignal>

#include "base/file.h"
#include "cli/run.h"
#include "net/location.h"
#include "pipeline/download.h"
#include "pipeline/worker.h"

namespace hlsfetch {
namespace {

// The stage a failure came from is a mark on its error; none is a check's
// or the variant choice's.
TEST(FailureTest, FatalLineAndStatusByStageAndError) {
  const Error plain = Error::New("open list.m3u8: No such file or directory");
  const Error* none = nullptr;
  static const struct {
    const Error* stage;
    Error err;
    const char* line;
  } cases[] = {
      {none, Error::New("thread count must be at least 1"), "thread count must be at least 1"},
      {none, Error::New("please provide key in 32-char hex form"),
       "please provide key in 32-char hex form"},
      {&ErrPlaylistStage, plain, "decode m3u8 file failed: open list.m3u8: No such file or directory"},
      {&ErrPlaylistStage, NotMediaError(), "decode m3u8 file failed: Please provide media file"},
      {none, Error::New("no variant 7: the playlist lists 3"), "no variant 7: the playlist lists 3"},
      {&ErrDownloadStage, plain, "download failed: open list.m3u8: No such file or directory"},
      {&ErrDownloadStage, Error::Wrap("merge failed", Error::Wrap("write -", ErrBrokenPipe)),
       "standard output closed before the end of the stream"},
      {&ErrDownloadStage, Error::WithCause("seg 7 failed after 3 retries", ErrSegmentFailed),
       "seg 7 failed after 3 retries"},
      {&ErrDownloadStage,
       Error::WithCause("recording merged with gaps: segments 4-6", ErrRecordingGaps),
       "recording merged with gaps: segments 4-6"},
      {&ErrJoinStage, Error::New("remux: audio \"English\": Invalid data found"),
       "join failed: remux: audio \"English\": Invalid data found"},
      {&ErrJoinStage, Error::Wrap("remux: output", Error::Wrap("write -", ErrBrokenPipe)),
       "standard output closed before the end of the stream"},
      // A broken pipe or a failed segment outside those stages is only
      // its text.
      {none, Error::Wrap("write -", ErrBrokenPipe), "write -: broken pipe"},
      // Marks survive later wrappers.
      {none, Error::Wrap("renditions", InStage(ErrJoinStage, Error::New("remux: no video"))),
       "join failed: renditions: remux: no video"},
  };
  // The kind a "failure" event names is the stage's, wherever its mark is.
  auto kindOf = [](const Error& err) {
    if (err.Is(ErrPlaylistStage)) return "playlist";
    if (err.Is(ErrDownloadStage)) return "download";
    return err.Is(ErrJoinStage) ? "join" : "setup";
  };
  for (const auto& c : cases) {
    const Error err = c.stage ? InStage(*c.stage, c.err) : c.err;
    EXPECT_EQ(FailureOf(err), (RunFailure{1, c.line, 0, kindOf(err)})) << c.err.message();
  }
  EXPECT_EQ(FailureOf(Error::Wrap("renditions", InStage(ErrJoinStage, plain))).kind, "join");
  // A FIFO's reader gone is named by the output, printable.
  const Error closed = Error::Wrap("write out.fifo", ErrBrokenPipe);
  for (const Error* stage : {&ErrDownloadStage, &ErrJoinStage}) {
    EXPECT_EQ(FailureOf(InStage(*stage, closed), 0, "dir/\x1b[2Jout.fifo").line,
              "output dir/%1B[2Jout.fifo closed by its reader before the end of the stream");
  }
  EXPECT_FALSE(InStage(ErrDownloadStage, Error())) << "success stays success";
}

// A signal's status, with a line only where no later step said anything:
// a download and a join that stopped have said what they keep.
TEST(FailureTest, StoppedBySignalDiesOfIt) {
  const Error waited = Error::Wrap("read in.fifo", ErrCanceled);
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EQ(FailureOf(InStage(ErrPlaylistStage, waited), sig),
              (RunFailure{128 + sig, "stopped while loading a playlist: read in.fifo: canceled",
                          sig, "signal"}));
    for (const Error* stage : {&ErrDownloadStage, &ErrJoinStage}) {
      EXPECT_EQ(FailureOf(InStage(*stage, ErrCanceled), sig),
                (RunFailure{128 + sig, "", sig, "signal"}));
    }
    EXPECT_EQ(FailureOf(waited, sig), (RunFailure{128 + sig, "", sig, "signal"}));
  }
}

// The run hands its failure back instead of ending the process.
TEST(FailureTest, RunReturnsItsFailure) {
  Settings s;
  s.input = "list.m3u8";
  RunResult result = hlsfetch::Run(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (RunFailure{1, "output file must be specified", 0}));
  // -version is main's alone: the run checks its settings as ever.
  s.version = true;
  result = hlsfetch::Run(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (RunFailure{1, "output file must be specified", 0}));
}

}  // namespace
}  // namespace hlsfetch
