// The built tool's pace under -stall and -rate: a silent server is given up
// on after the bound the command line names, on every kind of request and
// both of the segments' roads (worker threads and the fetch loop), and a
// capped run's bytes leave the server at the rate, never in bursts.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using testing_support::FakeRequest;
using testing_support::FakeStreamServer;
using testing_support::ProcResult;
using testing_support::ReadFile;
using testing_support::Stream;
using testing_support::ToolWorkDir;

// Holds a server's answer until the test lets go (or far beyond any bound
// the tool is given), so that a stalled request costs the test nothing
// once the tool is done.
class Gate {
 public:
  void Wait() const {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(90);
    while (!open_.load() && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void Open() { open_.store(true); }

 private:
  std::atomic<bool> open_{false};
};

// With -stall the first attempt at one request that goes silent, before
// its head or within its body, fails after that bound, names it, and the
// retry completes the run: far sooner than the 60 s of old.
TEST(PaceTest, StallBoundFromTheCommandLine) {
  const struct {
    const char* name;
    const char* stall;
    const char* named;       // the bound as the failure line names it
    bool small;              // small segments: the fetch loop takes them
    std::string path;        // the request that stalls
    bool midBody;            // the head comes, then half the body, then nothing
    std::vector<std::string> extra;
  } cases[] = {
      {"playlist", "1", "no data received for 1s", false, "/list.m3u8", false, {}},
      {"key", "1", "no data received for 1s", false, "/key.bin", false, {}},
      {"segment, worker", "1", "no data received for 1s", false, "/seg2.ts", true, {}},
      {"segment head, worker, fraction", "0.5", "no data received for 500ms", false,
       "/seg1.ts", false, {}},
      // Small segments go to the loop once the first ones are stored.
      {"segment, fetch loop", "1", "no data received for 1s", true, "/seg30.ts", true,
       {"-thread", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream;
    if (c.path == "/key.bin") {
      const std::string key = "k3y-0f-the-test!";
      stream.SetKey(key);
      stream.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
      stream.AddFile("key.bin", key);
    }
    stream.Segments(c.small ? 40 : 4, c.small ? 2000 : 60000);
    FakeStreamServer server;
    server.Serve(stream);
    Gate gate;
    std::string body;
    for (const auto& [name, content] : stream.Files()) {
      if ("/" + name == c.path) body = content;
    }
    if (c.path == "/list.m3u8") body = stream.Playlist();
    ASSERT_FALSE(body.empty());
    server.Handle(c.path, [&](const FakeRequest& req, httplib::Response& res) {
      if (req.nth > 0) return false;
      if (!c.midBody) {
        gate.Wait();
        res.status = 500;
        return true;
      }
      res.set_content_provider(body.size(), "video/mp2t",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(body.data(), body.size() / 2);
                                 gate.Wait();
                                 return false;
                               });
      return true;
    });
    ToolWorkDir work;
    std::vector<std::string> args = {"-stall", c.stall, "-retry", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Clock::time_point start = Clock::now();
    ProcResult r = work.Fetch(server.Url(), args);
    const auto took = Clock::now() - start;
    gate.Open();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.named)) << r.err;
    EXPECT_EQ(server.Count(c.path), 2);
    // The old bound alone would take 60 s.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(ReadFile(work.out()) == stream.Plaintext()) << "output differs";
  }
}

// One write of the server's: when it returned, and how many bytes.
struct Sent {
  Clock::time_point at;
  size_t bytes;
};

// A server for a stream whose bodies go out in small writes, each one's
// time recorded when it returns: with the smallest send buffer, what the
// client has taken in (its kernel's buffer included) to within a few KiB.
class MeteredServer {
 public:
  explicit MeteredServer(const Stream& stream) {
    for (const auto& [name, content] : stream.Files()) files_.emplace_back("/" + name, content);
    files_.emplace_back("/list.m3u8", stream.Playlist());
    server_.set_socket_options([](socket_t fd) {
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // Accepted connections take it from the listening socket.
      int size = 4 * 1024;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      for (const auto& [name, content] : files_) {
        if (name != req.path) continue;
        const std::string* body = &content;
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [this, body](size_t offset, size_t, httplib::DataSink& sink) {
              const size_t n = std::min<size_t>(16 * 1024, body->size() - offset);
              if (!sink.write(body->data() + offset, n)) return false;
              std::lock_guard<std::mutex> lock(mu_);
              sent_.push_back({Clock::now(), n});
              return true;
            });
        return;
      }
      res.status = 404;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MeteredServer() { testing_support::StopServer(server_, thread_, port_); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/list.m3u8"; }

  // The most bytes written in any stretch of `window`.
  size_t Busiest(Clock::duration window) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t most = 0, sum = 0, first = 0;
    for (const Sent& s : sent_) {
      sum += s.bytes;
      while (s.at - sent_[first].at >= window) sum -= sent_[first++].bytes;
      most = std::max(most, sum);
    }
    return most;
  }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  std::mutex mu_;
  std::vector<Sent> sent_;  // guarded by mu_
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

// 2 MiB at -rate 1M: no second carries more than 1.25 times the rate as the
// server sees it, and the run takes at least the time the rate allows; on
// one worker, on several, and through the fetch loop (small segments).
TEST(PaceTest, RateCapsTheWholeRunSmoothly) {
  constexpr size_t kRate = 1024 * 1024;
  const struct {
    const char* threads;
    int segments;
    size_t size;
  } cases[] = {{"1", 8, 256 * 1024}, {"3", 8, 256 * 1024}, {"3", 128, 16 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("-thread ") + c.threads + ", " + std::to_string(c.segments) +
                 " segments");
    Stream stream;
    stream.Segments(c.segments, c.size);
    MeteredServer server(stream);
    ToolWorkDir work;
    const Clock::time_point start = Clock::now();
    ProcResult r = work.Fetch(server.Url(), {"-rate", "1M", "-thread", c.threads});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work.out()) == stream.Plaintext()) << "output differs";
    EXPECT_LE(server.Busiest(std::chrono::seconds(1)), kRate * 5 / 4);
    const double bytes = static_cast<double>(stream.Plaintext().size());
    EXPECT_GE(took, 0.9 * bytes / kRate);
  }
}

}  // namespace
