#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace testing_support {

// Memory figures (ProcResult::maxRssKb) mean something only for a tool
// built without a sanitizer, whose shadow memory and red zones multiply
// what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMeasureMemory = false;
#else
inline constexpr bool kMeasureMemory = true;
#endif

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

// The one exec of the test support's children: `argv` (argv[0] a path) with
// the working directory and environment of `options`, all made before the
// fork. A child forked from a process with threads (a test's servers) must
// not allocate: another thread may have held the allocator's lock at the
// fork, and the child would wait for it for ever.
//
//   ChildExec exec(argv, options);
//   if (fork() == 0) { ...dup2 the streams...; exec.Run(); }
class ChildExec {
 public:
  explicit ChildExec(const std::vector<std::string>& argv, const RunOptions& options = {});
  ChildExec(const ChildExec&) = delete;
  ChildExec& operator=(const ChildExec&) = delete;

  // In the forked child whose standard streams are set. Never returns;
  // 127 when the exec fails.
  [[noreturn]] void Run() const;

 private:
  std::string cwd_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Path of the built tool.
std::string ToolPath();

// Runs the built tool with `args`. Whatever `options` say, no proxy
// variable reaches it: the tests' servers on 127.0.0.1 are reached directly.
// Unless `options` name one, its working directory is a fresh one of the
// running test's own (the same for each of the test's runs).
ProcResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs `argv`, a command that starts the built tool under another program
// (script, tmux, unshare, a shell), with the environment RunTool gives it.
ProcResult RunToolUnder(const std::vector<std::string>& argv, const RunOptions& options = {});

// The built tool run in the background, for tests that signal it while it
// works. Its output streams go to files, so it never blocks on a full pipe;
// it gets RunTool's environment. Still running when the object goes, it is
// killed (SIGKILL) and reaped.
//
//   ToolProcess tool({"-i", url, "-o", out, "-live"});
//   ... wait until the server saw enough ...
//   tool.Signal(SIGINT);
//   ProcResult r = tool.Wait();
class ToolProcess {
 public:
  explicit ToolProcess(const std::vector<std::string>& args, const RunOptions& options = {});
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Whether the tool was started.
  bool ok() const { return pid_ > 0; }
  // Sends `sig` to the tool, unless it was reaped already.
  void Signal(int sig);
  // Waits for the tool to end, killing it once options.timeoutSeconds have
  // passed since it started; then its outputs and status. Once only.
  ProcResult Wait();

 private:
  TempDir dir_;
  int pid_ = -1;
  std::chrono::steady_clock::time_point deadline_;
};

// Where a run with "-t tmp -o output" keeps its files (output absolute, or
// "-"): its own directory below tmp.
std::string RunTmp(const std::string& tmp, const std::string& output);

// A directory for a test's runs of the tool, removed with the object: the
// output file and the temporary directory live in it.
class ToolWorkDir {
 public:
  explicit ToolWorkDir(const std::string& outName = "out.ts");

  const std::string& path() const { return dir_.path(); }
  std::string Join(const std::string& name) const { return dir_.Join(name); }
  const std::string& out() const { return out_; }
  const std::string& tmp() const { return tmp_; }
  // Where a run that joins its segments into out() keeps its files: its
  // own directory below tmp().
  const std::string& runTmp() const { return runTmp_; }

  // "-i input -o out() -t tmp()", with tmp() made empty and out() removed
  // first, so that nothing of an earlier run counts for the next one.
  std::vector<std::string> FetchArgs(const std::string& input);
  // Runs the tool with FetchArgs(input) followed by `extra`.
  ProcResult Fetch(const std::string& input, const std::vector<std::string>& extra = {});

 private:
  TempDir dir_;
  std::string out_;
  std::string tmp_;
  std::string runTmp_;
};

// The messages of a log stream: its lines without their date and time.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing_support
