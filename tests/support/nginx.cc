/*
 * Starts a real nginx on a loopback port and gives test suites a directory to serve from it. Nginx
 * writes a configuration into its own prefix directory, ServerProcess forks the program and waits
 * for the port to accept, and the fixture keeps one server and one root in static members for a
 * whole suite. StartNginx must have run before a test calls Url or Path, which dereference those
 * members.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.h"
#include "support/stream.h"

namespace testing_support {

// Binding port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// released on return, so a caller must be ready to lose it, as Nginx is with its retries.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

RefusingPort::RefusingPort() {
  // Close-on-exec keeps a child program from inheriting the socket and holding the port past the
  // destructor.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { close(fd_); }

bool WaitForPort(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a new socket, with 20 ms between tries; a timeout of 0 makes no try at all.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, int port) {
  // Built before the fork, so the child has no memory to allocate between fork and exec, where a
  // lock held by another thread could hang it.
  const ChildExec exec(argv);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    exec.Run();
  }
  if (pid < 0) return;
  if (WaitForPort(port, 5000)) {
    pid_ = pid;
  } else {
    // SIGKILL and the wait leave no zombie behind, and pid_ stays -1, which makes ok() false.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

Nginx::Nginx(const NginxOptions& options) {
  std::string bin = NginxBinary();
  if (bin.empty()) {
    error_ = "nginx is not installed";
    return;
  }
  tls_ = !options.certFile.empty();
  const std::string& p = prefix_.path();
  // Another process can take the port between FreePort and nginx's own bind, so up to five ports
  // are tried, each with a rewritten configuration.
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = FreePort();
    std::string listen = "listen 127.0.0.1:" + std::to_string(port_);
    if (tls_) listen += " ssl http2";
    // Without a daemon and a master, the forked process is nginx itself, so its PID is the one to
    // signal and wait for. The temporary paths lie under the prefix, so nginx needs no write
    // access to its default ones.
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "pid " + p + "/nginx.pid;\nerror_log " + p + "/error.log warn;\n"
        "events { worker_connections 1024; }\n"
        "http {\n  access_log off;\n"
        "  client_body_temp_path " + p + "/body;\n"
        "  proxy_temp_path " + p + "/proxy;\n"
        "  fastcgi_temp_path " + p + "/fastcgi;\n"
        "  uwsgi_temp_path " + p + "/uwsgi;\n"
        "  scgi_temp_path " + p + "/scgi;\n"
        "  default_type application/octet-stream;\n"
        "  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
        "  sendfile on;\n  keepalive_requests 100000;\n"
        "  server {\n    " + listen + ";\n    server_name localhost;\n"
        "    root " + options.root + ";\n";
    if (tls_) {
      conf += "    ssl_certificate " + options.certFile + ";\n" +
              "    ssl_certificate_key " + options.keyFile + ";\n";
    }
    conf += options.extraServerConfig + "\n  }\n}\n";
    WriteFile(prefix_.Join("nginx.conf"), conf);
    auto process = std::make_unique<ServerProcess>(
        std::vector<std::string>{bin, "-p", p, "-c", p + "/nginx.conf"}, port_);
    if (process->ok()) {
      process_ = std::move(process);
      break;
    }
    // Holds the latest failure and is not cleared by a later success, so ok() has to be asked
    // first.
    error_ = "nginx did not start: " + ReadFile(prefix_.Join("error.log"));
  }
}

std::string Nginx::BaseUrl() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") +
         std::to_string(port_);
}

std::unique_ptr<TempDir> NginxStreamTest::root_;
std::unique_ptr<Nginx> NginxStreamTest::nginx_;

void NginxStreamTest::StartNginx(const std::string& extraServerConfig) {
  root_ = std::make_unique<TempDir>();
  NginxOptions options;
  options.root = root_->path();
  options.extraServerConfig = extraServerConfig;
  nginx_ = std::make_unique<Nginx>(options);
}

void NginxStreamTest::TearDownTestSuite() {
  // The server stops before the directory it serves from goes away.
  nginx_.reset();
  root_.reset();
}

void NginxStreamTest::SetUp() {
  ASSERT_TRUE(nginx_) << "the suite did not start nginx";
  ASSERT_TRUE(nginx_->ok()) << nginx_->error();
}

std::string NginxStreamTest::Url(const std::string& path) {
  return nginx_->BaseUrl() + "/" + path;
}

std::string NginxStreamTest::Path(const std::string& path) {
  return path.empty() ? root_->path() : root_->Join(path);
}

std::string NginxStreamTest::ServeDir(const std::string& name) {
  std::filesystem::create_directories(Path(name));
  return Url(name + "/");
}

std::string NginxStreamTest::Serve(const Stream& stream, const std::string& name) {
  std::string url = ServeDir(name);
  stream.WriteTo(Path(name));
  return url;
}

}  // namespace testing_support
