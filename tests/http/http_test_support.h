#pragma once

// Servers and certificates for the HTTP client's tests.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace testing_support {

// A test certificate authority and server certificates it signed, made
// once per process with the openssl command in a directory that lives
// until the process ends. error is non-empty when they could not be made.
struct TestPki {
  std::string caFile;    // the CA's certificate (PEM)
  std::string certFile;  // for localhost, 127.0.0.1 and 127.1
  std::string keyFile;
  std::string wrongHostCertFile;  // for elsewhere.test only
  std::string wrongHostKeyFile;
  std::string error;
};
const TestPki& GetTestPki();

// Runs `server` (plain or TLS) on 127.0.0.1 and a free port in a thread
// of its own until the object goes away.
class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::jthread thread_;
};

// A bare TCP server on 127.0.0.1 for misbehaving peers: each accepted
// connection is handed to `handler` on the server's thread, one at a time,
// and closed when the handler returns. Going away ends a handler blocked
// in a read of its connection.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }

  // Helpers for handlers: read up to the end of a request header (false
  // when the peer closed first; ReadRequestHead returns the header, or ""),
  // read until the peer closes, send all.
  static bool ReadRequest(int fd);
  static std::string ReadRequestHead(int fd);
  static void ReadUntilClosed(int fd);
  static void SendAll(int fd, const std::string& data);

 private:
  std::function<void(int)> handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> connFd_{-1};
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

// The path in the request line of a request header.
std::string RequestPath(const std::string& head);

// `data` as one gzip member (zlib, best compression).
std::string Gzip(std::string_view data);

}  // namespace testing_support
