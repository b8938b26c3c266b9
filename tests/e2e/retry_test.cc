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
  EXPECT_EQ(err.back(), "1 of 2 segments are stored in " + work_.tmp() +
                            ": run the same command with -resume to keep them");
  EXPECT_FALSE(FileExists(work_.out()));
}

}  // namespace
}  // namespace testing_support
