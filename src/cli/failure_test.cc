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

TEST(FailureTest, FatalLineAndStatusByStageAndError) {
  const Error plain = Error::New("open list.m3u8: No such file or directory");
  static const struct {
    RunStage stage;
    Error err;
    const char* line;
  } cases[] = {
      {RunStage::kCheck, Error::New("thread count must be at least 1"),
       "thread count must be at least 1"},
      {RunStage::kCheck, Error::New("please provide key in 32-char hex form"),
       "please provide key in 32-char hex form"},
      {RunStage::kPlaylist, plain, "decode m3u8 file failed: open list.m3u8: No such file or directory"},
      {RunStage::kPlaylist, NotMediaError(), "decode m3u8 file failed: Please provide media file"},
      {RunStage::kVariant, Error::New("no variant 7: the playlist lists 3"),
       "no variant 7: the playlist lists 3"},
      {RunStage::kDownload, plain, "download failed: open list.m3u8: No such file or directory"},
      {RunStage::kDownload, Error::Wrap("merge failed", Error::Wrap("write -", ErrBrokenPipe)),
       "standard output closed before the end of the stream"},
      {RunStage::kDownload, Error::WithCause("seg 7 failed after 3 retries", ErrSegmentFailed),
       "seg 7 failed after 3 retries"},
      {RunStage::kDownload,
       Error::WithCause("recording merged with gaps: segments 4-6", ErrRecordingGaps),
       "recording merged with gaps: segments 4-6"},
      {RunStage::kJoin, Error::New("remux: audio \"English\": Invalid data found"),
       "join failed: remux: audio \"English\": Invalid data found"},
      {RunStage::kJoin, Error::Wrap("remux: output", Error::Wrap("write -", ErrBrokenPipe)),
       "standard output closed before the end of the stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf(c.stage, c.err), (RunFailure{1, c.line, 0})) << c.err.message();
  }
  // A FIFO's reader gone is named by the output, printable.
  const Error closed = Error::Wrap("write out.fifo", ErrBrokenPipe);
  for (RunStage stage : {RunStage::kDownload, RunStage::kJoin}) {
    EXPECT_EQ(FailureOf(stage, closed, 0, "dir/\x1b[2Jout.fifo").line,
              "output dir/%1B[2Jout.fifo closed by its reader before the end of the stream");
  }
}

// A signal's status, with a line only where no later step said anything:
// a download and a join that stopped have said what they keep.
TEST(FailureTest, StoppedBySignalDiesOfIt) {
  const Error waited = Error::Wrap("read in.fifo", ErrCanceled);
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EQ(FailureOf(RunStage::kPlaylist, waited, sig),
              (RunFailure{128 + sig, "stopped while loading a playlist: read in.fifo: canceled", sig}));
    for (RunStage stage : {RunStage::kDownload, RunStage::kJoin}) {
      EXPECT_EQ(FailureOf(stage, ErrCanceled, sig), (RunFailure{128 + sig, "", sig}));
    }
  }
}

// The run hands its failure back instead of ending the process.
TEST(FailureTest, RunReturnsItsFailure) {
  Settings s;
  s.input = "list.m3u8";
  RunResult result = hlsfetch::Run(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (RunFailure{1, "output file must be specified", 0}));
}

}  // namespace
}  // namespace hlsfetch
