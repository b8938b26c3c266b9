// Signed segment URLs that expire mid-download, end to end: the server's
// tokens last a few requests, each load of the playlist hands out a fresh
// one, and the tool loads the playlist again when its URLs are refused.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

constexpr const char* kRefreshLine =
    "segment URLs expired: the playlist was loaded again for fresh ones";

// Serves `s` with a token in each segment, map and key URL: every load of
// the playlist makes a new token, which answers `uses` requests and then,
// like every older one, 403. A key's URL of the first load is refused
// at once (it expired before the walk reached it).
class SignedServer {
 public:
  SignedServer(const Stream& s, int uses) : playlist_(s.Playlist()) {
    server.Serve(s);
    server.Handle("/list.m3u8", [this](const FakeRequest&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++token_;
      std::string text;
      size_t from = 0;
      for (size_t at; (at = playlist_.find('\n', from)) != std::string::npos; from = at + 1) {
        std::string line = playlist_.substr(from, at - from);
        if (line.ends_with(".ts")) line += "?token=" + std::to_string(token_);
        for (const char* end : {".ts\"", ".bin\""}) {
          const size_t quote = line.find(end);
          if (quote == std::string::npos) continue;
          line.insert(quote + std::string_view(end).size() - 1, "?token=" + std::to_string(token_));
        }
        text += line + "\n";
      }
      res.set_content(text, "application/vnd.apple.mpegurl");
      return true;
    });
    server.Handle("", [this, uses](const FakeRequest& req, httplib::Response& res) {
      if (!req.path.ends_with(".ts") && !req.path.ends_with(".bin")) return false;
      std::lock_guard lock(mu_);
      const bool fresh = req.query == "token=" + std::to_string(token_) && used_[token_]++ < uses;
      if (fresh && !refuse_.contains(req.path) && (token_ > 1 || !req.path.ends_with(".bin"))) {
        return false;
      }
      res.status = 403;
      res.set_content("expired", "text/plain");
      return true;
    });
  }
  // `path` is refused whatever its token.
  void Refuse(const std::string& path) {
    std::lock_guard lock(mu_);
    refuse_[path] = true;
  }

  FakeStreamServer server;

 private:
  const std::string playlist_;
  std::mutex mu_;
  int token_ = 0;
  std::map<int, int> used_;
  std::map<std::string, bool> refuse_;
};

int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

// Tokens that last three requests: a download of eight segments and a map,
// with one worker and with three, completes byte-exact, says once that it
// loaded the playlist again, and never says a segment failed.
TEST(ExpiryTest, ExpiredUrlsAreRenewed) {
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    Stream s;
    s.Tag("#EXT-X-MAP:URI=\"init.ts\"");
    s.AddFile("init.ts", std::string(300, 'm'));
    s.Segments(8, 5000);
    SignedServer signed_(s, 3);
    ToolWorkDir work;
    ProcResult r = work.Fetch(signed_.server.Url(), {"-thread", threads});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work.out()) == std::string(300, 'm') + s.Plaintext());
    const std::vector<std::string> err = Lines(r.err);
    EXPECT_EQ(Count(err, kRefreshLine), 1) << r.err;
    EXPECT_GE(signed_.server.Count("/list.m3u8"), 3);
    for (const std::string& line : err) EXPECT_EQ(line.find("failed"), line.npos) << line;
  }
}

// Through a master playlist whose variant URL carries the token (the media
// playlist passes it on to its segments): a fresh load of the variant alone
// would bring the same expired token; the master is loaded again.
TEST(ExpiryTest, FreshTokenComesThroughTheMaster) {
  Stream s;
  s.Segments(6, 5000);
  const std::string playlist = s.Playlist();
  FakeStreamServer server;
  server.Serve(s);
  std::mutex mu;
  int token = 0;
  std::map<int, int> used;
  server.Handle("/master.m3u8", [&](const FakeRequest&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nlist.m3u8?token=" +
                        std::to_string(++token) + "\n",
                    "application/vnd.apple.mpegurl");
    return true;
  });
  server.Handle("/list.m3u8", [&](const FakeRequest& req, httplib::Response& res) {
    std::string text;
    size_t from = 0;
    for (size_t at; (at = playlist.find('\n', from)) != std::string::npos; from = at + 1) {
      std::string line = playlist.substr(from, at - from);
      if (line.ends_with(".ts")) line += "?" + req.query;
      text += line + "\n";
    }
    res.set_content(text, "application/vnd.apple.mpegurl");
    return true;
  });
  server.Handle("", [&](const FakeRequest& req, httplib::Response& res) {
    if (!req.path.ends_with(".ts")) return false;
    std::lock_guard lock(mu);
    if (req.query == "token=" + std::to_string(token) && used[token]++ < 2) return false;
    res.status = 403;
    return true;
  });
  ToolWorkDir work;
  ProcResult r = work.Fetch(server.Url("/master.m3u8"), {"-variant", "best"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work.out()) == s.Plaintext());
  EXPECT_EQ(Count(Lines(r.err), kRefreshLine), 1) << r.err;
  EXPECT_GE(server.Count("/master.m3u8"), 3);
}

// A key whose signed URL has expired when the walk reaches it is fetched
// from the fresh load's URL.
TEST(ExpiryTest, ExpiredKeyUrlIsRenewed) {
  const std::string key(16, 'k');
  Stream s;
  s.Segments(2, 3000);
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"");
  s.SetKey(key);
  s.AddFile("k.bin", key);
  s.Segments(3, 3000);
  SignedServer signed_(s, 100);
  ToolWorkDir work;
  ProcResult r = work.Fetch(signed_.server.Url());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work.out()) == s.Plaintext());
  EXPECT_EQ(Count(Lines(r.err), kRefreshLine), 1) << r.err;
  EXPECT_EQ(signed_.server.Count("/k.bin"), 2);
}

// A refusal that no fresh URL cures fails as it did: the segment's
// attempts, the fresh load counted among them, then its line.
TEST(ExpiryTest, RefusalThatAFreshLoadDoesNotCureStillFails) {
  Stream s;
  s.Segments(4, 5000);
  SignedServer signed_(s, 100);
  signed_.Refuse("/seg2.ts");
  ToolWorkDir work;
  ProcResult r = work.Fetch(signed_.server.Url(), {"-retry", "2"});
  EXPECT_NE(r.status, 0);
  const std::vector<std::string> err = Lines(r.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "seg 2 failed after 2 retries") << r.err;
  EXPECT_EQ(signed_.server.Count("/seg2.ts"), 3);
}

}  // namespace
}  // namespace testing_support
