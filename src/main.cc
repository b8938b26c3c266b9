// The tool's entry point: reads the command line into the settings, hands
// them to the run sequence and reports how it ended.

#include <string>
#include <vector>

#include "base/args.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/stdfds.h"
#include "cli/flags.h"
#include "cli/options.h"
#include "cli/run.h"
#include "store/output.h"

int main(int argc, char** argv) {
  using namespace hlsfetch;

  // Before anything opens a file: one that took descriptor 1 would receive
  // the media, or the log lines.
  const ClosedStandardFds closed = OpenClosedStandardFds();
  // What is written to a console (Windows) shows as UTF-8.
  PrepareConsole();

  Settings settings;
  FlagSet flags(argc > 0 ? argv[0] : "hlsfetch");
  RegisterOptions(flags, settings);
  Error err = flags.Parse(CommandLineArgs(argc, argv));
  // -version looks at nothing after it.
  if (settings.version) {
    if (Error failed = PrintVersion()) logErr.Fatal(failed.message(), 1);
    return 0;
  }
  if (err) {
    // Raw text, not a log line: no date and time.
    std::string text = flags.FailureText(err);
    // A wrapper that asked for events gets one for this too: the line
    // that says what is wrong, without the usage after it.
    if (settings.json && !settings.list) {
      SetConsoleMode(ConsoleMode::kJson);
      logErr.Fatal(text.substr(0, text.find('\n')), 2, "usage");
    }
    WriteAll(2, text);
    return 2;
  }
  // What follows the options is the run's to judge, after its own checks.
  settings.arguments = flags.Args();
  if (closed.out && settings.output == kStdoutOutput) {
    if (settings.json && !settings.list) SetConsoleMode(ConsoleMode::kJson);
    logErr.Fatal("standard output is closed", 1, "setup");
  }
  RunResult result = Run(std::move(settings));
  if (result) return 0;
  const RunFailure& failure = result.error();
  if (failure.signal != 0) {
    logErr.Failure(failure.line, failure.kind, failure.status);
    DieOfSignal(failure.signal);
  }
  logErr.Fatal(failure.line, failure.status, failure.kind);
}
