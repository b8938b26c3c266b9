// The tool's entry point: reads the command line into the settings and
// hands them to the run sequence.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "cli/options.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  using namespace hlsfetch;

  Settings settings;
  FlagSet flags(argc > 0 ? argv[0] : "hlsfetch");
  RegisterOptions(flags, settings);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Error err = flags.Parse(args);
  if (!err) err = TakePlaylistArgument(flags.Args(), settings);
  if (err) {
    // Raw text, not a log line: no date and time.
    std::string text = flags.FailureText(err);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }
  return Run(std::move(settings));
}
