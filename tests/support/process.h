#pragma once

#include <sys/types.h>

#include <optional>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace testing_support {

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
  long maxRssKb = 0;  // the child's peak resident memory
};

struct RunOptions {
  std::string cwd;                                        // "" = inherit
  std::vector<std::pair<std::string, std::string>> env;  // added/overridden
  std::vector<std::string> unsetEnv;                      // removed
  std::optional<std::string> input;                       // standard input; none = /dev/null
  int timeoutSeconds = 60;                                // then SIGKILL
  // Called with the child's pid and both streams so far, after each piece
  // of output arrives: lets a test act (signal the child, start another
  // run) once the child has said something.
  std::function<void(pid_t pid, const std::string& out, const std::string& err)> watch;
};

// Runs argv[0] (a path) with the arguments and collects both output
// streams and the exit status.
ProcResult RunProcess(const std::vector<std::string>& argv,
                      const RunOptions& options = {});

// Path of the built tool.
std::string ToolPath();

// Runs the built tool with `args`. Whatever `options` say, no proxy
// variable reaches it: the tests' servers on 127.0.0.1 are reached directly.
ProcResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs `argv`, a command that starts the built tool under another program
// (script, tmux, unshare, a shell), with the environment RunTool gives it.
ProcResult RunToolUnder(const std::vector<std::string>& argv, const RunOptions& options = {});

// A directory for a test's runs of the tool, removed with the object: the
// output file and the temporary directory live in it.
class ToolWorkDir {
 public:
  explicit ToolWorkDir(const std::string& outName = "out.ts");

  const std::string& path() const { return dir_.path(); }
  std::string Join(const std::string& name) const { return dir_.Join(name); }
  const std::string& out() const { return out_; }
  const std::string& tmp() const { return tmp_; }

  // "-i input -o out() -t tmp()", with tmp() made empty and out() removed
  // first, so that nothing of an earlier run counts for the next one.
  std::vector<std::string> FetchArgs(const std::string& input);
  // Runs the tool with FetchArgs(input) followed by `extra`.
  ProcResult Fetch(const std::string& input, const std::vector<std::string>& extra = {});

 private:
  TempDir dir_;
  std::string out_;
  std::string tmp_;
};

// The messages of a log stream: its lines without their date and time.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing_support
