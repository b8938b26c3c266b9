// The live progress line, seen the way a user sees it: the built tool runs
// in a pseudo-terminal (script, tmux) and what reaches the terminal is
// checked; with standard error redirected, no trace of the line is left.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/stream.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testing_support::Nginx;
using testing_support::NginxOptions;
using testing_support::ProcResult;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProcess;
using testing_support::Stream;
using testing_support::TempDir;
using testing_support::ToolPath;
using testing_support::WriteFile;

const char* const kEraseLine = "\r\x1b[K";

RunOptions NoProxy() {
  RunOptions options;
  options.unsetEnv = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY", "TMUX"};
  options.timeoutSeconds = 60;
  return options;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A log line's message, without its date and time; "" when `line` is not
// a whole log line.
std::string Message(const std::string& line) {
  static const std::regex kLogLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::smatch m;
  return std::regex_match(line, m, kLogLine) ? m[1].str() : "";
}

// The messages of both log streams of a run, sorted, without worker
// numbers (the streams and the workers interleave differently from run to
// run, and which worker takes a segment varies).
std::vector<std::string> SortedMessages(const std::vector<std::string>& lines) {
  static const std::regex kWorker(R"(^worker \[\d+\])");
  // Time, speed and output name differ from run to run.
  static const std::regex kDone(R"(^(done: \d+ segments, [^ ]+ [^ ]+) in .*)");
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    std::string m = std::regex_replace(Message(line), kWorker, "worker [n]");
    messages.push_back(std::regex_replace(m, kDone, "$1"));
  }
  std::sort(messages.begin(), messages.end());
  return messages;
}

class ProgressLineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    NginxOptions options;
    options.root = root_->path();
    nginx_ = std::make_unique<Nginx>(options);
    // A method the tool cannot decrypt gives one line on standard error,
    // so that both loggers write while the progress line is shown.
    Stream s(0);
    s.Tag("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\"");
    s.Segments(20, 20000);
    s.WriteTo(root_->path());
  }
  static void TearDownTestSuite() {
    nginx_.reset();
    root_.reset();
  }
  void SetUp() override { ASSERT_TRUE(nginx_->ok()) << nginx_->error(); }

  // The tool's command line; every run writes its own output file.
  std::vector<std::string> ToolArgs() {
    const std::string tmp = work_.Join("tmp");
    std::filesystem::create_directories(tmp);
    return {ToolPath(), "-i", nginx_->BaseUrl() + "/list.m3u8", "-o",
            work_.Join("out" + std::to_string(++runs_) + ".ts"), "-t", tmp, "-thread", "2"};
  }
  std::string ShellCommand(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const std::string& a : argv) {
      if (!cmd.empty()) cmd += ' ';
      cmd += ShellQuote(a);
    }
    return cmd;
  }
  // The same run with both streams piped: the plain log lines.
  std::vector<std::string> PlainRunLines() {
    ProcResult r = RunProcess(ToolArgs(), NoProxy());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = SplitLines(r.out);
    for (const std::string& line : SplitLines(r.err)) lines.push_back(line);
    return lines;
  }

  static std::unique_ptr<TempDir> root_;
  static std::unique_ptr<Nginx> nginx_;
  TempDir work_;
  int runs_ = 0;
};

std::unique_ptr<TempDir> ProgressLineTest::root_;
std::unique_ptr<Nginx> ProgressLineTest::nginx_;

// The bytes on the terminal: the line is drawn, wiped before each log line
// and drawn again after it, and wiped at the end; every log line arrives
// whole.
TEST_F(ProgressLineTest, DrawnAroundLogLinesInATerminal) {
  ProcResult r = RunProcess({"/usr/bin/script", "-qfec", ShellCommand(ToolArgs()), "/dev/null"},
                            NoProxy());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& tty = r.out;
  EXPECT_NE(tty.find("0/20 segments  0 B  0 B/s  elapsed "), std::string::npos) << tty;
  // Removed at the end: the last bytes wipe it, nothing is left after.
  EXPECT_TRUE(tty.ends_with(kEraseLine)) << tty.substr(tty.size() > 200 ? tty.size() - 200 : 0);

  std::vector<std::string> pieces = SplitLines(tty);
  ASSERT_FALSE(pieces.empty());
  pieces.pop_back();  // the progress line's last state and its removal
  std::vector<std::string> lines;
  for (std::string piece : pieces) {
    if (piece.ends_with("\r")) piece.pop_back();  // the terminal's CR LF
    // What comes before the last wipe is the progress line as it stood.
    size_t wipe = piece.rfind(kEraseLine);
    lines.push_back(wipe == std::string::npos ? piece : piece.substr(wipe + std::strlen(kEraseLine)));
    EXPECT_NE(Message(lines.back()), "") << "not a whole log line: " << piece;
  }
  EXPECT_EQ(SortedMessages(lines), SortedMessages(PlainRunLines()));
}

// Standard error is a pipe or a file: not a byte of the line, even when
// standard output is a terminal.
TEST_F(ProgressLineTest, AbsentWithoutATerminal) {
  ProcResult r = RunProcess(ToolArgs(), NoProxy());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string* s : {&r.out, &r.err}) {
    EXPECT_EQ(s->find_first_of("\r\x1b"), std::string::npos) << *s;
    EXPECT_EQ(s->find("/20 segments"), std::string::npos) << *s;
  }

  const std::string errFile = work_.Join("stderr.log");
  r = RunProcess({"/usr/bin/script", "-qfec",
                  ShellCommand(ToolArgs()) + " 2>" + ShellQuote(errFile), "/dev/null"},
                 NoProxy());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("/20 segments"), std::string::npos) << r.out;
  const std::string err = ReadFile(errFile);
  EXPECT_EQ(err.find_first_of("\r\x1b"), std::string::npos) << err;
  EXPECT_EQ(Message(SplitLines(err).at(0)),
            "unsupported encryption method SAMPLE-AES: segments stored as received");
}

// Standard output redirected to a file while standard error stays on the
// terminal: the file gets plain log lines, the terminal the progress line.
TEST_F(ProgressLineTest, OnlyTheTerminalGetsTheLine) {
  const std::string outFile = work_.Join("stdout.log");
  ProcResult r = RunProcess({"/usr/bin/script", "-qfec",
                             ShellCommand(ToolArgs()) + " >" + ShellQuote(outFile), "/dev/null"},
                            NoProxy());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("/20 segments"), std::string::npos) << r.out;
  const std::string out = ReadFile(outFile);
  EXPECT_EQ(out.find_first_of("\r\x1b"), std::string::npos) << out;
  for (const std::string& line : SplitLines(out)) EXPECT_NE(Message(line), "") << line;
}

// A fatal line wipes the line for good: nothing is drawn after it.
TEST_F(ProgressLineTest, FatalLineIsTheLastThing) {
  std::vector<std::string> args = ToolArgs();
  WriteFile(root_->Join("gone.m3u8"),
            "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n#EXTINF:4,\nnone.ts\n");
  args[2] = nginx_->BaseUrl() + "/gone.m3u8";
  args.insert(args.end(), {"-retry", "0", "-thread", "1"});
  ProcResult r = RunProcess({"/usr/bin/script", "-qfec", ShellCommand(args), "/dev/null"},
                            NoProxy());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("/2 segments"), std::string::npos) << r.out;
  const std::string last = "seg 1 failed after 0 retries\r\n";
  EXPECT_TRUE(r.out.ends_with(last)) << r.out;
}

// The screen a user is left with, rendered by tmux: the log lines, each
// on its own row, and no progress line.
TEST_F(ProgressLineTest, ScreenAfterTheRun) {
  const std::string sock = work_.Join("tmux.sock");
  const std::string conf = work_.Join("tmux.conf");
  WriteFile(conf, "set -g remain-on-exit on\nset -g history-limit 1000\n");
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", sock, "-f", conf});
    return RunProcess(args, NoProxy());
  };
  // The shell keeps the tool's exit status in a file: the pane shows only
  // what the tool wrote.
  const std::string status = work_.Join("status");
  ProcResult r = tmux({"new-session", "-d", "-x", "200", "-y", "60", "-s", "t",
                       ShellCommand(ToolArgs()) + "; echo $? >" + ShellQuote(status)});
  ASSERT_EQ(r.status, 0) << r.err;
  // Wait for the tool to end; the pane stays to be read.
  std::string dead;
  for (int i = 0; i < 1200 && dead != "1"; ++i) {
    dead = tmux({"display-message", "-p", "-t", "t", "#{pane_dead}"}).out;
    if (!dead.empty() && dead.back() == '\n') dead.pop_back();
    if (dead != "1") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ProcResult screen = tmux({"capture-pane", "-p", "-t", "t", "-S", "-"});
  tmux({"kill-server"});
  ASSERT_EQ(dead, "1") << screen.out;
  EXPECT_EQ(ReadFile(status), "0\n") << screen.out;

  std::vector<std::string> rows;
  for (const std::string& row : SplitLines(screen.out)) {
    if (!row.empty() && !row.starts_with("Pane is dead")) rows.push_back(row);
  }
  for (const std::string& row : rows) EXPECT_NE(Message(row), "") << "row: " << row;
  EXPECT_EQ(SortedMessages(rows), SortedMessages(PlainRunLines())) << screen.out;
}

}  // namespace
