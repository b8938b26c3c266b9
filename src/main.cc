// The tool's entry point: reads the command line into the settings and
// hands them to the run sequence.

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/stdfds.h"
#include "cli/flags.h"
#include "cli/options.h"
#include "cli/run.h"
#include "store/merge.h"

int main(int argc, char** argv) {
  using namespace hlsfetch;

  // Before anything opens a file: one that took descriptor 1 would receive
  // the media, or the log lines.
  const ClosedStandardFds closed = OpenClosedStandardFds();

  Settings settings;
  FlagSet flags(argc > 0 ? argv[0] : "hlsfetch");
  RegisterOptions(flags, settings);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Error err = flags.Parse(args);
  // -version looks at nothing after it.
  if (settings.version) return PrintVersion();
  if (!err && settings.input.empty()) err = Error::New("no playlist given: use -i URL or file");
  if (err) {
    // Raw text, not a log line: no date and time.
    std::string text = flags.FailureText(err);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }
  if (closed.out && settings.output == kStdoutOutput) {
    logErr.Fatalln("standard output is closed");
  }
  return Run(std::move(settings));
}
