// The tool's entry point: reads the command line, checks it, and runs the
// playlist load and the download. Every failure after the command line has
// been read ends the process through one fatal line on logErr.

#include <cstdio>
#include <string>
#include <vector>

#include "download.h"
#include "flags.h"
#include "m3u8.h"
#include "options.h"
#include "progress.h"
#include "run.h"
#include "url.h"

int main(int argc, char** argv) {
  using namespace hlsfetch;

  FlagSet flags(argc > 0 ? argv[0] : "hlsfetch");
  RegisterOptions(flags);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (Error err = flags.Parse(args)) {
    // Raw text, not a log line: no date and time.
    std::string text = flags.FailureText(err);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }

  if (!flagNoMerge && flagOutput.empty()) {
    logErr.Fatalln("output file must be specified");
  }
  if (!flagKey.empty()) {
    auto key = KeyFromHex(flagKey);
    if (!key) logErr.Fatalln(key.error().message());
    customKey = std::move(*key);
  }
  // The pipeline needs at least one worker: with none, the planner would
  // block for ever on a full queue that nobody drains.
  if (flagThread < 1) logErr.Fatalln("thread count must be at least 1");
  flagBaseURL = BaseURLFor(flagInput, flagBaseURL);

  logger.Println("using base URL:", RedactUrl(flagBaseURL));
  logger.Println("decoding m3u8 from:", RedactUrl(flagInput));

  auto pl = decode(flagInput);
  if (!pl) logErr.Fatalln("decode m3u8 file failed:", pl.error().message());
  // A live progress line on standard error, only when it is a terminal:
  // redirected logs stay exactly as they are.
  progress.Start(kStderrFd);
  Error err = download(*pl);
  progress.Stop();
  if (err) logErr.Fatalln("download failed:", err.message());
  return 0;
}
