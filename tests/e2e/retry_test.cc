// Retries that wait, end to end: the built tool against a server that
// refuses on purpose, with the pace of the attempts taken from the
// server's own timestamps (with generous bounds: the machine may be busy).

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

using Seconds = std::chrono::duration<double>;

// The time between each two requests for `path` the server saw, in order.
std::vector<double> GapsBetween(const FakeStreamServer& server, const std::string& path) {
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const FakeRequest& r : server.Requests()) {
    if (r.path == path) at.push_back(r.at);
  }
  std::vector<double> gaps;
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(Seconds(at[i] - at[i - 1]).count());
  return gaps;
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class RetryTest : public ::testing::Test {
 protected:
  ToolWorkDir work_;
};

// A rate limit of two seconds, told with Retry-After: 1 on each 429, is
// outlasted with -retry 3: the attempts come a second apart, as the server
// asked, not at the pace of the usual doubling (0.5 s first).
TEST_F(RetryTest, RateLimitIsOutlasted) {
  Stream s;
  s.Segments(2, 30000);
  std::atomic<bool> started{false};
  std::chrono::steady_clock::time_point first;
  FakeStreamServer server;
  server.Serve(s);
  server.Handle("/seg1.ts", [&](const FakeRequest& req, httplib::Response& res) {
    if (!started.exchange(true)) first = req.at;
    if (req.at - first >= std::chrono::seconds(2)) return false;
    res.status = 429;
    res.set_header("Retry-After", "1");
    res.set_content("slow down", "text/plain");
    return true;
  });
  ProcResult r = work_.Fetch(server.Url(), {"-retry", "3", "-thread", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext());

  const std::vector<double> gaps = GapsBetween(server, "/seg1.ts");
  ASSERT_GE(gaps.size(), 2u);
  ASSERT_LE(gaps.size(), 3u);
  for (double gap : gaps) {
    EXPECT_GE(gap, 0.95) << "came back before the second the server asked for";
    EXPECT_LE(gap, 3.0);
  }
  const std::vector<std::string> err = Lines(r.err);
  EXPECT_EQ(static_cast<int>(err.size()), static_cast<int>(gaps.size())) << r.err;
  for (const std::string& line : err) {
    EXPECT_EQ(line, "download seg 1 from " + server.Url("/seg1.ts") +
                        " response not good (429 Too Many Requests)");
  }
}

// Without a Retry-After, the waits double from half a second, each at most
// a quarter shorter: after 0.5, 1 and 2 seconds at most.
TEST_F(RetryTest, WaitsDoubleBetweenAttempts) {
  Stream s(30);
  s.Segment(20000);
  FakeStreamServer server;
  server.Serve(s);
  server.Handle("/seg30.ts", [](const FakeRequest& req, httplib::Response& res) {
    if (req.nth >= 3) return false;
    res.status = req.nth == 1 ? 429 : 500;  // a 429 without Retry-After: the usual wait
    return true;
  });
  ProcResult r = work_.Fetch(server.Url(), {"-retry", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext());
  const std::vector<std::string> out = Lines(r.out);
  for (const char* line : {"retry seg 30: 1", "retry seg 30: 2", "retry seg 30: 3"}) {
    EXPECT_EQ(Count(out, line), 1) << line;
  }

  const std::vector<double> gaps = GapsBetween(server, "/seg30.ts");
  ASSERT_EQ(gaps.size(), 3u);
  const double full[] = {0.5, 1.0, 2.0};
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], full[i] * 0.75 - 0.05) << "attempt " << i + 2 << " came too soon";
    EXPECT_LE(gaps[i], full[i] + 1.5) << "attempt " << i + 2;
  }
}

// A refusal (403) of one of the run's own requests, the playlist, a key or
// a map, ends the run at its first answer, without a "retry" line: every
// further attempt would only be refused again. A segment's is still tried
// as -retry says.
TEST_F(RetryTest, RefusalOfTheRunsOwnRequestIsNotRetried) {
  const std::string key(16, 'k');
  const struct {
    const char* refused;
    bool encrypted, map;
    int requests;  // for the refused path
    std::string lastLine;  // {url}: the refused path's
  } cases[] = {
      {"/list.m3u8", false, false, 1,
       "decode m3u8 file failed: #EXTM3U absent (server answered 403 Forbidden)"},
      {"/k.bin", true, false, 1, "download failed: fetch key failed: key server answered 403"},
      {"/init.ts", false, true, 1, "download map 0 from {url} response not good (403 Forbidden)"},
      {"/seg1.ts", false, false, 2, "seg 1 failed after 1 retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    Stream s;
    if (c.encrypted) {
      s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"");
      s.SetKey(key);
      s.AddFile("k.bin", key);
    }
    if (c.map) {
      s.Tag("#EXT-X-MAP:URI=\"init.ts\"");
      s.AddFile("init.ts", SegmentBytes(999, 188 * 4));
    }
    s.Segments(3, 4000);
    FakeStreamServer server;
    server.Serve(s);
    server.Handle(c.refused, [](const FakeRequest&, httplib::Response& res) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return true;
    });
    ToolWorkDir work;
    ProcResult r = work.Fetch(server.Url(), {"-retry", "1", "-thread", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(server.Count(c.refused), c.requests);
    const std::vector<std::string> out = Lines(r.out);
    const bool retried = std::any_of(out.begin(), out.end(), [](const std::string& line) {
      return line.starts_with("retry ");
    });
    EXPECT_EQ(retried, c.requests > 1) << r.out;
    const std::vector<std::string> err = Lines(r.err);
    ASSERT_FALSE(err.empty());
    std::string want = c.lastLine;
    if (size_t at = want.find("{url}"); at != std::string::npos) {
      want.replace(at, 5, server.Url(c.refused));
    }
    EXPECT_EQ(err.back(), want) << r.err;
  }
}

// Ctrl-C during a long wait for a retry ends the run at once, the way an
// interrupted run ends (status 130), telling what -resume would keep. A
// run that sat out the minute the server asked for would be killed at the
// end of its 30 s and end with 137 instead.
TEST_F(RetryTest, InterruptDoesNotWaitForTheRetry) {
  Stream s;
  s.Segments(2, 5000);
  FakeStreamServer server;
  server.Serve(s);
  server.Handle("/seg1.ts", [](const FakeRequest&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "60");
    return true;
  });
  RunOptions options;
  options.timeoutSeconds = 30;
  ToolProcess tool(work_.FetchArgs(server.Url()), options);
  ASSERT_TRUE(tool.ok());
  for (int i = 0; i < 1000 && server.Count("/seg1.ts") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(server.Count("/seg1.ts"), 1);
  tool.Signal(SIGINT);
  ProcResult r = tool.Wait();
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(server.Count("/seg1.ts"), 1);
  const std::vector<std::string> err = Lines(r.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "1 of 2 segments are stored in " + work_.runTmp() +
                            ": run the same command with -resume to keep them");
  EXPECT_FALSE(FileExists(work_.out()));
}

}  // namespace
}  // namespace testing_support
