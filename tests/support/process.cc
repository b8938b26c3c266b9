/*
 * Runs programs as children for the tests and collects their exit status and output. ChildExec
 * prepares arguments and environment before a fork and replaces the child afterwards. RunProcess
 * blocks and drains two pipes, while ToolProcess returns at once and lets the caller signal the
 * child before Wait. What starts the tool goes through ToolOptions, which drops inherited proxy
 * variables and picks a scratch directory.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/file.h"
#include "store/filename.h"

namespace testing_support {

std::string ToolPath() { return HLSFETCH_BIN; }

namespace {

// A working directory of the running test's own, made at its first use
// and removed with the next test's. A run that names no temporary
// directory uses "." and locks it: in a directory shared by tests that
// run side by side (the test binary's own), one would find it in use by
// another's run, or meet what another's run left there.
std::string TestScratchDir() {
  static std::mutex mu;
  static std::unique_ptr<TempDir> dir;
  static const ::testing::TestInfo* owner = nullptr;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::lock_guard<std::mutex> lock(mu);
  if (!dir || owner != test) {
    dir = std::make_unique<TempDir>();
    owner = test;
  }
  return dir->path();
}

// The tool's environment in every test: proxy variables would send the
// requests for 127.0.0.1 elsewhere.
RunOptions ToolOptions(RunOptions options) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    options.unsetEnv.emplace_back(name);
  }
  // A directory the caller names is kept, and a proxy variable given in options.env still reaches
  // the tool, since ChildExec appends those after the removal.
  if (options.cwd.empty()) options.cwd = TestScratchDir();
  return options;
}

// A wait status as a shell reports it: the exit code, or 128 + the signal.
int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildExec::ChildExec(const std::vector<std::string>& argv, const RunOptions& options)
    : cwd_(options.cwd), args_(argv) {
  auto replaced = [&options](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& u : options.unsetEnv) {
      if (name == u) return true;
    }
    for (const auto& [k, v] : options.env) {
      if (name == k) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) env_.emplace_back(*e);
  }
  for (const auto& [k, v] : options.env) env_.push_back(k + "=" + v);
  // The pointers are taken once args_ and env_ have their final size: growth could move the
  // strings and leave the pointers dangling. execve needs the null at the end of both lists.
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

// Runs in the forked child and does not return. A failure leaves with _exit, so the exit handlers
// and buffered output copied from the parent do not run a second time; 127 is what a shell reports
// for a command it cannot find.
void ChildExec::Run() const {
  if (!cwd_.empty() && chdir(cwd_.c_str()) != 0) _exit(127);
  execve(argv_[0], argv_.data(), envp_.data());
  _exit(127);
}

ProcResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {ToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, ToolOptions(options));
}

ProcResult RunToolUnder(const std::vector<std::string>& argv, const RunOptions& options) {
  return RunProcess(argv, ToolOptions(options));
}

std::string RunTmp(const std::string& tmp, const std::string& output) {
  return hlsfetch::JoinPath(tmp, hlsfetch::RunDirName(output));
}

ToolWorkDir::ToolWorkDir(const std::string& outName)
    : out_(dir_.Join(outName)),
      tmp_(dir_.Join("tmp")),
      runTmp_(RunTmp(tmp_, out_)) {}

// Besides building the arguments it clears what an earlier fetch left: the temporary directory is
// emptied and the old output removed, so read results before calling it again.
std::vector<std::string> ToolWorkDir::FetchArgs(const std::string& input) {
  std::filesystem::remove_all(tmp_);
  std::filesystem::create_directories(tmp_);
  std::filesystem::remove(out_);
  return {"-i", input, "-o", out_, "-t", tmp_};
}

ProcResult ToolWorkDir::Fetch(const std::string& input, const std::vector<std::string>& extra) {
  std::vector<std::string> args = FetchArgs(input);
  args.insert(args.end(), extra.begin(), extra.end());
  return RunTool(args);
}

ToolProcess::ToolProcess(const std::vector<std::string>& args, const RunOptions& options) {
  const RunOptions env = ToolOptions(options);
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(env.timeoutSeconds);
  std::vector<std::string> argv = {ToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Files, unlike pipes, do not fill up and stall a child whose output nobody reads until Wait.
  const std::string out = dir_.Join("out"), err = dir_.Join("err");
  const ChildExec exec(argv, env);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    exec.Run();
  }
  pid_ = pid;
}

ToolProcess::~ToolProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

void ToolProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// Polls without blocking, 20 ms apart, so that the deadline, counted from the constructor, can end
// a stuck child. The files are read after the child is reaped, when its own writing is over.
ProcResult ToolProcess::Wait() {
  ProcResult result;
  if (pid_ <= 0) return result;
  int status = 0;
  while (true) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() > deadline_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(20 * 1000);
  }
  // Once reaped, the PID may come to belong to another process, so Signal and the destructor must
  // not use it.
  pid_ = -1;
  result.status = exitStatus(status);
  result.out = ReadFile(dir_.Join("out"));
  result.err = ReadFile(dir_.Join("err"));
  return result;
}

// A line of 25 characters keeps its last 5, a line of 19 stays whole, and a last line without a
// newline counts too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    pos = end + 1;
  }
  return lines;
}

ProcResult RunProcess(const std::vector<std::string>& argv,
                      const RunOptions& options) {
  ProcResult result;
  // Standard input comes from a file: a child that does not read it can
  // never block the parent.
  std::unique_ptr<FILE, decltype(&fclose)> input(nullptr, &fclose);
  if (options.input) {
    input.reset(tmpfile());
    if (!input) return result;
    fwrite(options.input->data(), 1, options.input->size(), input.get());
    // The child shares this file's offset, so the data must be flushed out and the offset put back
    // to 0 before the fork.
    fflush(input.get());
    rewind(input.get());
  }
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these pipe ends out of programs started meanwhile by other threads, whose
  // copies would hold off the end of file; the copies that dup2 makes as 1 and 2 do not carry the
  // flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    return result;
  }
  const int inputFd = input ? fileno(input.get()) : -1;
  const ChildExec exec(argv, options);
  pid_t pid = fork();
  if (pid == 0) {
    int in = inputFd >= 0 ? inputFd : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (in > 2) close(in);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    exec.Run();
  }
  // While the parent held a write end open, its read would never report the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(options.timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    // Waking after at most 200 ms lets the deadline be checked while the child is silent.
    int n = poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
        if (options.watch) options.watch(pid, result.out, result.err);
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe is still served after one has ended.
        fds[i].fd = -1;
        --open;
      }
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      // The loop goes on after the kill, so output still in the pipes is kept.
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  rusage usage{};
  // wait4 also reports the resources of this one child; Linux gives ru_maxrss in kilobytes.
  wait4(pid, &status, 0, &usage);
  result.maxRssKb = usage.ru_maxrss;
  result.status = exitStatus(status);
  return result;
}

}  // namespace testing_support
