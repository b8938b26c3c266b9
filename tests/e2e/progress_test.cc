// The live progress line, seen the way a user sees it: the built tool runs
// in a pseudo-terminal (script, tmux) and what reaches the terminal is
// checked; with standard error redirected, no trace of the line is left.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/nginx.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

const char* const kEraseLine = "\r\x1b[K";

// Runs `argv`, which starts the tool under a terminal of its own; tmux
// would take a TMUX variable for a session to nest in.
ProcResult RunInTerminal(const std::vector<std::string>& argv) {
  RunOptions options;
  options.unsetEnv = {"TMUX"};
  return RunToolUnder(argv, options);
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

class ProgressLineTest : public NginxStreamTest {
 protected:
  static void SetUpTestSuite() {
    StartNginx();
    // A method the tool cannot decrypt gives one line on standard error,
    // so that both loggers write while the progress line is shown.
    Stream s(0);
    s.Tag("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\"");
    s.Segments(20, 20000);
    s.WriteTo(Path(""));
  }

  // The tool's command line, with an empty temporary directory and no
  // output file yet.
  std::vector<std::string> ToolArgs() {
    std::vector<std::string> argv = {ToolPath()};
    for (std::string& arg : work_.FetchArgs(Url("list.m3u8"))) argv.push_back(std::move(arg));
    argv.insert(argv.end(), {"-thread", "2"});
    return argv;
  }
  std::string ShellCommand(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const std::string& a : argv) {
      // Appended apart: g++ 12 warns falsely about the joined temporary.
      if (!cmd.empty()) cmd += ' ';
      cmd += ShellQuote(a);
    }
    return cmd;
  }
  // The same run with both streams piped: the plain log lines.
  std::vector<std::string> PlainRunLines() {
    ProcResult r = RunToolUnder(ToolArgs());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = SplitLines(r.out);
    for (const std::string& line : SplitLines(r.err)) lines.push_back(line);
    return lines;
  }
};

// The bytes on the terminal: the line is drawn, wiped before each log line
// and drawn again after it, and wiped at the end; every log line arrives
// whole.
TEST_F(ProgressLineTest, DrawnAroundLogLinesInATerminal) {
  ProcResult r = RunInTerminal({"/usr/bin/script", "-qfec", ShellCommand(ToolArgs()), "/dev/null"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& tty = r.out;
  EXPECT_NE(tty.find("0/20 segments  0 B  0 B/s  elapsed "), std::string::npos) << tty;
  // Removed at the end: the last bytes wipe it, nothing is left after.
  EXPECT_TRUE(tty.ends_with(kEraseLine)) << tty.substr(tty.size() > 200 ? tty.size() - 200 : 0);
  // Its last state is the whole count, not one short of it.
  const size_t last = tty.rfind("/20 segments");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(tty.substr(tty.rfind('\r', last), last - tty.rfind('\r', last)), "\r20") << tty;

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

// -q: no line per segment and no progress line, even in a terminal; of
// the other lines only the warnings stay, and one closing "done:" line.
TEST_F(ProgressLineTest, QuietInATerminal) {
  std::vector<std::string> argv = ToolArgs();
  argv.push_back("-q");
  ProcResult r = RunInTerminal({"/usr/bin/script", "-qfec", ShellCommand(argv), "/dev/null"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(kEraseLine), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" segments  "), std::string::npos) << r.out;
  std::vector<std::string> lines;
  for (std::string line : SplitLines(r.out)) {
    if (line.ends_with("\r")) line.pop_back();
    lines.push_back(line);
  }
  ProcResult plain = RunToolUnder(ToolArgs());
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::vector<std::string> want = SplitLines(plain.err);
  ASSERT_EQ(want.size(), 1u) << plain.err;
  for (const std::string& line : SplitLines(plain.out)) {
    if (Message(line).starts_with("done: ")) want.push_back(line);
  }
  EXPECT_EQ(SortedMessages(lines), SortedMessages(want));
}

// Standard error is a pipe or a file: not a byte of the line, even when
// standard output is a terminal.
TEST_F(ProgressLineTest, AbsentWithoutATerminal) {
  ProcResult r = RunToolUnder(ToolArgs());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string* s : {&r.out, &r.err}) {
    EXPECT_EQ(s->find_first_of("\r\x1b"), std::string::npos) << *s;
    EXPECT_EQ(s->find("/20 segments"), std::string::npos) << *s;
  }

  const std::string errFile = work_.Join("stderr.log");
  r = RunInTerminal({"/usr/bin/script", "-qfec",
                     ShellCommand(ToolArgs()) + " 2>" + ShellQuote(errFile), "/dev/null"});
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
  ProcResult r = RunInTerminal({"/usr/bin/script", "-qfec",
                                ShellCommand(ToolArgs()) + " >" + ShellQuote(outFile),
                                "/dev/null"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("/20 segments"), std::string::npos) << r.out;
  const std::string out = ReadFile(outFile);
  EXPECT_EQ(out.find_first_of("\r\x1b"), std::string::npos) << out;
  for (const std::string& line : SplitLines(out)) EXPECT_NE(Message(line), "") << line;
}

// A fatal line wipes the line for good: nothing is drawn after it.
TEST_F(ProgressLineTest, FatalLineIsTheLastThing) {
  std::vector<std::string> args = ToolArgs();
  WriteFile(Path("gone.m3u8"),
            "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n#EXTINF:4,\nnone.ts\n");
  args[2] = Url("gone.m3u8");
  args.insert(args.end(), {"-retry", "0", "-thread", "1"});
  ProcResult r = RunInTerminal({"/usr/bin/script", "-qfec", ShellCommand(args), "/dev/null"});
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
    return RunInTerminal(args);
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
}  // namespace testing_support
