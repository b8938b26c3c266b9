#include "net/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/http_test_support.h"

namespace hlsfetch {
namespace {

using testing_support::RawServer;

std::string readAll(Transfer& t, Error* err) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    ReadResult r = t.Read(buf);
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) *err = r.err;
    if (r.err || r.eof) return out;
  }
}

// Keep-alive connections that answer "/ok" with "ok" and "/moved/<n>" with
// a 302 carrying <n> bytes of body, with a Content-Length or, for
// "/moved-chunked/<n>", in chunks of 1000; counts the connections.
class FakeRedirectServer {
 public:
  FakeRedirectServer()
      : server_([this](int fd) {
          ++connections_;
          for (;;) {
            std::string path = testing_support::RequestPath(RawServer::ReadRequestHead(fd));
            if (path.empty()) return;
            if (path == "/ok") {
              RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
              continue;
            }
            bool chunked = path.starts_with("/moved-chunked/");
            std::string body(std::stoul(path.substr(path.rfind('/') + 1)), 'x');
            std::string head = "HTTP/1.1 302 Found\r\nLocation: /ok\r\n";
            if (!chunked) {
              RawServer::SendAll(fd, head + "Content-Length: " + std::to_string(body.size()) +
                                         "\r\n\r\n" + body);
              continue;
            }
            RawServer::SendAll(fd, head + "Transfer-Encoding: chunked\r\n\r\n");
            for (size_t at = 0; at < body.size(); at += 1000) {
              std::string piece = body.substr(at, 1000);
              char size[16];
              std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
              RawServer::SendAll(fd, size + piece + "\r\n");
            }
            RawServer::SendAll(fd, "0\r\n\r\n");
          }
        }) {}

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  int connections() const { return connections_; }

 private:
  std::atomic<int> connections_{0};
  RawServer server_;  // last: stopped before the rest goes
};

TransferRequest get(const std::string& url) {
  TransferRequest r;
  r.url = url;
  return r;
}

// A redirect's body is read and dropped when small, so that the next
// request reuses its connection; past the limit, announced or counted, the
// connection is closed instead and the next request opens another.
TEST(TransferTest, DrainKeepsTheConnectionForSmallBodiesOnly) {
  constexpr size_t kLimit = 64 * 1024;
  static const struct {
    std::string path;
    int connections;  // for this request and the next
  } cases[] = {
      {"/moved/0", 1},
      {"/moved/65536", 1},
      {"/moved/65537", 2},
      {"/moved-chunked/5000", 1},
      {"/moved-chunked/70000", 2},
  };
  for (const auto& c : cases) {
    FakeRedirectServer server;
    Transfer t(TransferOptions{});
    ASSERT_FALSE(t.Start(get(server.Url(c.path)))) << c.path;
    EXPECT_EQ(t.head().status(), 302) << c.path;
    t.Drain(kLimit);
    ASSERT_FALSE(t.Start(get(server.Url("/ok")))) << c.path;
    Error err;
    EXPECT_EQ(readAll(t, &err), "ok") << c.path;
    EXPECT_FALSE(err) << c.path << ": " << err.message();
    EXPECT_EQ(server.connections(), c.connections) << c.path;
  }
}

TEST(TransferTest, ClosedBodyCannotBeRead) {
  FakeRedirectServer server;
  Transfer t(TransferOptions{});
  ASSERT_FALSE(t.Start(get(server.Url("/moved/100000"))));
  uint8_t buf[10];
  EXPECT_EQ(t.Read(buf).n, sizeof buf);
  t.Close();
  EXPECT_EQ(t.Read(buf).err.message(), "read on a closed response body");
  // The next request starts afresh.
  ASSERT_FALSE(t.Start(get(server.Url("/ok"))));
  Error err;
  EXPECT_EQ(readAll(t, &err), "ok");
  EXPECT_FALSE(err) << err.message();
}

}  // namespace
}  // namespace hlsfetch
