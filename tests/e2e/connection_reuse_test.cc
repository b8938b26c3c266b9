// Each worker keeps one connection for the whole run: a segment's body is
// read to its end before it is closed, so the next segment of the same
// worker goes out on the same connection, clear or decrypted, whatever the
// segment's size. The server tells connections apart by the client's port.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/stream.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testing_support::ProcResult;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProcess;
using testing_support::Stream;
using testing_support::TempDir;
using testing_support::ToolPath;

// Serves a stream over keep-alive connections and records, for every
// segment request, the client port it came from.
class CountingServer {
 public:
  explicit CountingServer(const Stream& stream) {
    for (const auto& [name, content] : stream.Files()) files_["/" + name] = content;
    files_["/list.m3u8"] = stream.Playlist();
    // No limit of the server's own may close a connection during the run.
    server_.set_keep_alive_max_count(100000);
    server_.set_keep_alive_timeout(60);
    server_.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.starts_with("/seg")) {
        std::lock_guard<std::mutex> lock(mu_);
        ++segmentRequests_;
        segmentPorts_.insert(req.remote_port);
      }
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CountingServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/list.m3u8"; }
  int segmentRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    return segmentRequests_;
  }
  size_t segmentConnections() {
    std::lock_guard<std::mutex> lock(mu_);
    return segmentPorts_.size();
  }

 private:
  std::map<std::string, std::string> files_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int segmentRequests_ = 0;       // guarded by mu_
  std::set<int> segmentPorts_;    // guarded by mu_
};

TEST(ConnectionReuseTest, OneConnectionPerWorker) {
  constexpr int kSegments = 12;
  const struct {
    const char* name;
    bool encrypted;
    size_t size;  // about; Stream varies it per segment
    int threads;
  } cases[] = {
      {"small segments, clear", false, 20000, 3},
      {"segments of several write runs, clear", false, 700000, 3},
      {"segments of several write runs, decrypted", true, 700000, 3},
      {"one worker, decrypted", true, 300000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream;
    if (c.encrypted) {
      const std::string key = "reuse-key-16byte";
      stream.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"");
      stream.AddFile("k.bin", key);
      stream.SetKey(key);
    }
    stream.Segments(kSegments, c.size);
    CountingServer server(stream);
    TempDir work;
    const std::string tmp = work.Join("tmp");
    std::filesystem::create_directories(tmp);
    RunOptions options;
    options.unsetEnv = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                        "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    options.timeoutSeconds = 60;
    ProcResult r = RunProcess({ToolPath(), "-i", server.Url(), "-o", work.Join("out.ts"), "-t",
                               tmp, "-thread", std::to_string(c.threads)},
                              options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work.Join("out.ts")) == stream.Plaintext());
    EXPECT_EQ(server.segmentRequests(), kSegments);
    // A worker that took no job opens no connection.
    EXPECT_GE(server.segmentConnections(), 1u);
    EXPECT_LE(server.segmentConnections(), static_cast<size_t>(c.threads));
  }
}

}  // namespace
