/*
 * Makes test certificates with the openssl command, runs HTTP and bare TCP servers on loopback,
 * and supplies the byte-level helpers their handlers use. Certificate steps pass errors along as
 * strings, where an empty one means success, and the first failure ends the setup. Each server
 * binds in its constructor before its thread starts, so the port can be read as soon as the object
 * exists. The destructors first unblock that thread and then join it.
 */
#include "http/http_test_support.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <vector>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace testing_support {

namespace {

// Needs at least one argument, since a failure is reported under args[0].
std::string runOpenssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcResult r = RunProcess(argv);
  if (r.status != 0) return "openssl " + args[0] + " failed: " + r.err;
  return "";
}

TestPki makePki() {
  // Static because the result carries only paths into this directory, which must outlive the call.
  static TempDir dir;
  TestPki pki;
  if (access("/usr/bin/openssl", X_OK) != 0) {
    pki.error = "the openssl command is not installed";
    return pki;
  }
  const std::vector<std::string> kKey = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
  pki.caFile = dir.Join("ca.pem");
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), kKey.begin(), kKey.end());
  ca.insert(ca.end(), {"-keyout", dir.Join("ca.key"), "-out", pki.caFile, "-days", "3650",
                       "-subj", "/CN=hlsfetch test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  if ((pki.error = runOpenssl(ca)) != "") return pki;

  // Makes a key and a signing request, then has the CA sign it. The extensions go in a file for
  // the signing step because "x509 -req" does not take them from the request by default. Serials
  // differ because one CA must not issue the same number twice.
  auto makeServer = [&](const std::string& name, const std::string& cn,
                        const std::string& sans, const std::string& serial,
                        std::string& cert, std::string& key) {
    key = dir.Join(name + ".key");
    cert = dir.Join(name + ".pem");
    std::vector<std::string> req = {"req"};
    req.insert(req.end(), kKey.begin(), kKey.end());
    req.insert(req.end(), {"-keyout", key, "-out", dir.Join(name + ".csr"), "-subj",
                           "/CN=" + cn});
    if (std::string err = runOpenssl(req); !err.empty()) return err;
    WriteFile(dir.Join(name + ".ext"),
              "subjectAltName=" + sans +
                  "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n");
    return runOpenssl({"x509", "-req", "-in", dir.Join(name + ".csr"), "-CA", pki.caFile,
                       "-CAkey", dir.Join("ca.key"), "-set_serial", serial, "-days",
                       "3650", "-out", cert, "-extfile", dir.Join(name + ".ext")});
  };
  if ((pki.error = makeServer("server", "localhost",
                              "DNS:localhost,DNS:127.1,IP:127.0.0.1", "2",
                              pki.certFile, pki.keyFile)) != "") {
    return pki;
  }
  pki.error = makeServer("elsewhere", "elsewhere.test", "DNS:elsewhere.test", "3",
                         pki.wrongHostCertFile, pki.wrongHostKeyFile);
  return pki;
}

}  // namespace

// The static is initialised once, even with concurrent first callers, and a failure is kept too:
// later callers see the same error without a new attempt.
const TestPki& GetTestPki() {
  static const TestPki pki = makePki();
  return pki;
}

ServerThread::ServerThread(httplib::Server& server) : server_(server) {
  // Without it a header and a body written apart wait for a delayed ACK.
  server_.set_tcp_nodelay(true);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::jthread([this] { server_.listen_after_bind(); });
  // The wait is bounded, so a server that never starts listening does not hang the constructor.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ServerThread::~ServerThread() { StopServer(server_, thread_, port_); }

RawServer::RawServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
  // Close-on-exec: the tools the tests start must not hold the server's
  // sockets, which would keep a connection open after the server closed it.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose, and getsockname reads the choice back. If a step fails, port_
  // stays 0 and no thread starts.
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this] {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) close(fd);
        return;
      }
      // Connections are served one at a time: a client that never finishes
      // its request (a stray one from another test, say) must not hold the
      // rest for longer than this.
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      connFd_ = fd;
      handler_(fd);
      // Clearing connFd_ before the close means a destructor that loads it afterwards finds -1,
      // not a number the system may have reused.
      if (connFd_.exchange(-1) >= 0) close(fd);
    }
  });
}

RawServer::~RawServer() {
  stopping_ = true;
  // Wakes a blocked accept4, which closing the descriptor would not reliably do. stopping_ is
  // already set, so a connection accepted at this moment is closed unhandled.
  shutdown(listenFd_, SHUT_RDWR);
  if (int c = connFd_.load(); c >= 0) shutdown(c, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
}

bool RawServer::ReadRequest(int fd) { return !ReadRequestHead(fd).empty(); }

std::string RawServer::ReadRequestHead(int fd) {
  std::string seen;
  char buf[4096];
  // Searches everything received, as the blank line may be split between two reads. The result can
  // include body bytes that arrived with the header.
  while (seen.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

void RawServer::ReadUntilClosed(int fd) {
  char buf[4096];
  // Also ends on an error, including the receive timeout set at accept.
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

void RawServer::SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string RequestPath(const std::string& head) {
  size_t sp = head.find(' ');
  if (sp == std::string::npos) return "";
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so 6 - 3 - 1 = 2 characters give "/a". A
  // query string stays in; without a second space, substr runs to the end.
  return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 16 + window bits: a gzip wrapper rather than zlib's.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so one deflate call with Z_FINISH can complete the stream;
  // total_out then trims the excess.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace testing_support
