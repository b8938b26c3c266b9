// Each worker keeps one connection for the whole run: a segment's body is
// read to its end before it is closed, so the next segment of the same
// worker goes out on the same connection, clear or decrypted, whatever the
// segment's size. Small segments go to the fetch loop once the first ones
// show their size: the workers then close their connections and the
// loop's own, as many, carry the rest. The server tells connections apart
// by the client's port.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

TEST(ConnectionReuseTest, OneConnectionPerWorker) {
  const struct {
    const char* name;
    bool encrypted;
    size_t size;  // about; Stream varies it per segment
    int threads;
    int segments;
    int connections;  // at most, over the run
  } cases[] = {
      {"small segments, clear: the workers', then the loop's", false, 20000, 3, 60, 6},
      {"small segments, decrypted, one worker", true, 20000, 1, 30, 2},
      {"segments of several write runs, clear", false, 700000, 3, 12, 3},
      {"segments of several write runs, decrypted", true, 700000, 3, 12, 3},
      {"one worker, decrypted", true, 300000, 1, 12, 1},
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
    stream.Segments(c.segments, c.size);
    FakeStreamServer server;
    server.Serve(stream);
    ToolWorkDir work;
    ProcResult r = work.Fetch(server.Url(), {"-thread", std::to_string(c.threads)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work.out()) == stream.Plaintext());
    int segmentRequests = 0;
    std::set<int> segmentConnections;  // by the client's port
    for (const FakeRequest& req : server.Requests()) {
      if (!req.path.starts_with("/seg")) continue;
      ++segmentRequests;
      segmentConnections.insert(req.remotePort);
    }
    EXPECT_EQ(segmentRequests, c.segments);
    // A worker that took no job opens no connection.
    EXPECT_GE(segmentConnections.size(), 1u);
    EXPECT_LE(segmentConnections.size(), static_cast<size_t>(c.connections));
  }
}

}  // namespace
}  // namespace testing_support
