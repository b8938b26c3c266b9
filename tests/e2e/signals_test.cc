// A second Ctrl-C end to end: the built tool, held up on purpose after the
// first one, ends at once with the signal's status and one line that says
// where what it stored is.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/media_stream.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

// Whether `sig` sent to the process `pid` still waits to be taken.
bool Pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
  }
  return false;
}

// Whether a thread of the process `pid` waits in a write to a full pipe.
bool BlockedInPipeWrite(pid_t pid) {
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    if (std::getline(wchan, where) && where.find("pipe_write") != std::string::npos) return true;
  }
  return false;
}

class SignalsTest : public ::testing::Test {
 protected:
  // Runs the tool with `args` and, once `ready` says it is held up, sends
  // SIGINT twice: the second once the tool has taken the first (two sent
  // at once would merge into one) and, with `answer`, once its standard
  // error holds that text.
  static ProcResult InterruptTwice(const std::vector<std::string>& args,
                                   const std::function<bool()>& ready,
                                   const std::string& answer = "") {
    return SignalTwice(
        SIGINT, [&](const RunOptions& o) { return RunTool(args, o); },
        [&](pid_t) { return ready(); }, answer);
  }

  // The same with `sig`, the tool started by `run`, `ready` asked with its
  // process id.
  static ProcResult SignalTwice(int sig, const std::function<ProcResult(const RunOptions&)>& run,
                                const std::function<bool(pid_t)>& ready,
                                const std::string& answer = "") {
    std::atomic<pid_t> pid{0};
    std::mutex mu;
    std::string errSoFar;  // guarded by mu
    RunOptions options;
    options.timeoutSeconds = 30;
    options.watch = [&](pid_t p, const std::string&, const std::string& err) {
      pid = p;
      std::lock_guard<std::mutex> lock(mu);
      errSoFar = err;
    };
    std::jthread signals([&](std::stop_token stop) {
      auto waitFor = [&stop](const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !stop.stop_requested(); ++i) {
          if (done()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
      };
      if (!waitFor([&] { return pid != 0 && ready(pid); })) return;
      ::kill(pid, sig);
      auto answered = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return errSoFar.find(answer) != std::string::npos;
      };
      if (!waitFor([&] { return !Pending(pid, sig) && answered(); })) return;
      ::kill(pid, sig);
    });
    ProcResult r = run(options);
    signals.request_stop();
    return r;
  }

  FakeStreamServer server_;
  ToolWorkDir work_;
};

// A recording whose last segment never comes: the first Ctrl-C waits for
// it, the second ends the run at once and says that the part file holds
// what was recorded, which it does.
TEST_F(SignalsTest, SecondInterruptOfARecordingSaysWhereItIs) {
  Stream s;
  s.Segments(4, 5000);
  std::string playlist = s.Playlist();
  playlist.erase(playlist.find("#EXT-X-ENDLIST"));
  for (int i = 0; i < 3; ++i) server_.AddFile("/" + s.Files()[i].first, s.Files()[i].second);
  server_.AddFile("/list.m3u8", playlist);
  // Shared: the handler may still be on its way out when the test ends.
  auto hang = std::make_shared<std::atomic<bool>>(true);
  server_.Handle("/" + s.Files()[3].first, [hang](const FakeRequest&, httplib::Response& res) {
    for (int i = 0; i < 3000 && *hang; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    res.status = 500;
    return true;
  });
  const std::string part = work_.out() + ".part";
  std::string recorded;
  for (int i = 0; i < 3; ++i) recorded += s.Files()[i].second;

  std::vector<std::string> args = work_.FetchArgs(server_.Url());
  args.insert(args.end(), {"-live", "-thread", "1"});
  ProcResult r = InterruptTwice(args, [&] {
    struct stat st {};
    return server_.Count("/" + s.Files()[3].first) == 1 && ::stat(part.c_str(), &st) == 0 &&
           static_cast<size_t>(st.st_size) == recorded.size();
  }, "recording stopped");
  *hang = false;
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_EQ(Lines(r.err),
            (std::vector<std::string>{
                "recording stopped: finishing the 1 segments being fetched; a second Ctrl-C "
                "ends at once",
                "stopped at once: the recording so far is in " + part +
                    "; segments that waited for their turn beyond the memory budget are in "
                    "their temporary files in " +
                    work_.runTmp()}));
  EXPECT_TRUE(ReadFile(part) == recorded) << "the part file differs";
  EXPECT_FALSE(FileExists(work_.out()));
}

// A FIFO given as -i whose writer never comes: one SIGTERM (what timeout(1)
// sends) ends the wait, with the signal's status and a line that says so;
// no output or part file is left.
TEST_F(SignalsTest, OneSignalEndsTheWaitForAPlaylistWriter) {
  const std::string fifo = work_.Join("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> sent{false};
  RunOptions options;
  options.timeoutSeconds = 30;
  options.watch = [&](pid_t pid, const std::string& out, const std::string&) {
    if (sent || out.find("decoding m3u8 from: ") == std::string::npos) return;
    sent = true;
    ::kill(pid, SIGTERM);
  };
  ProcResult r = RunTool(work_.FetchArgs(fifo), options);
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(Lines(r.err),
            std::vector<std::string>{"stopped while loading a playlist: read " + fifo +
                                     ": canceled"});
  EXPECT_FALSE(FileExists(work_.out()));
  EXPECT_FALSE(FileExists(work_.out() + ".part"));
}

// A download stuck writing to a FIFO that nobody reads: the first Ctrl-C
// cannot wind it down, the second ends it at once and says that -resume
// keeps what it stored.
TEST_F(SignalsTest, SecondInterruptOfAStuckDownloadEndsIt) {
  Stream s;
  s.Segments(3, 200000);
  server_.Serve(s);
  const std::string fifo = work_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened, never read: the tool's writes stop once the pipe is full.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);

  std::vector<std::string> args = work_.FetchArgs(server_.Url());
  args[3] = fifo;  // -o
  ProcResult r = InterruptTwice(args, [&] {
    int queued = 0;
    return ::ioctl(reader, FIONREAD, &queued) == 0 && queued == capacity;
  });
  ::close(reader);
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  const std::vector<std::string> err = Lines(r.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "stopped at once: run the same command with -resume to keep the "
                        "segments stored in " + RunTmp(work_.tmp(), fifo));
}

// The video and its separate audio remuxed on the fly into standard
// output, a pipe nobody reads: the muxer is stuck in its write, holding the
// remux's lock, and the first SIGTERM's stop must not wait for that lock
// where the signals are taken. The second SIGTERM ends the run at once
// (a run still going 30 seconds later is killed, and fails the test).
TEST_F(SignalsTest, SecondSignalEndsAJoinedStreamStuckInItsWrite) {
  ASSERT_EQ(::access("/usr/bin/ffmpeg", X_OK), 0) << "ffmpeg is needed (scripts/deps.sh installs it)";
  TempDir media;
  ASSERT_EQ(MakeRenditionsMaster(media.path()), "");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(media.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    server_.AddFile(path.substr(media.path().size()), ReadFile(path));
  }
  const std::string fifo = work_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened, never read.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  std::filesystem::create_directories(work_.tmp());
  // Standard output is the FIFO: the shell opens it, then becomes the tool.
  std::vector<std::string> argv = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" >\"$f\"", "sh",
                                   fifo, ToolPath(), "-i", server_.Url("/master.m3u8"),
                                   "-variant", "best", "-o", "-", "-t", work_.tmp()};
  ProcResult r = SignalTwice(
      SIGTERM, [&](const RunOptions& o) { return RunToolUnder(argv, o); }, BlockedInPipeWrite);
  ::close(reader);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  // A stream joined on the fly keeps nothing that -resume could use: no
  // line says where it is.
  EXPECT_EQ(r.err.find("stopped at once"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace testing_support
