#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd;                                         // "" = inherit
  std::vector<std::pair<std::string, std::string>> env;   // added/overridden
  std::vector<std::string> unsetEnv;                       // removed
  int timeoutSeconds = 120;                                // then SIGKILL
};

// Runs argv[0] (a path) with the arguments, standard input from /dev/null,
// and collects both output streams and the exit status.
ProcResult RunProcess(const std::vector<std::string>& argv,
                      const RunOptions& options = {});

// Path of the built tool.
std::string ToolPath();

// Runs the built tool with `args`, with no proxy variables in its
// environment, for at most 60 s.
ProcResult RunTool(const std::vector<std::string>& args);

// The messages of a log stream: its lines without their date and time.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing_support
