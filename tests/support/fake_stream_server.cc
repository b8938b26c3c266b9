#include "support/fake_stream_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/stream.h"

namespace testing_support {

std::string FakeRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

FakeStreamServer::FakeStreamServer() {
  server_.set_keep_alive_max_count(100000);
  server_.set_keep_alive_timeout(60);
  // Without it a header and a body written apart wait for a delayed ACK.
  server_.set_tcp_nodelay(true);
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Answer(req, res);
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::jthread([this] { server_.listen_after_bind(); });
  // A stop before the listen began would be lost, and the join would wait
  // for ever.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeStreamServer::~FakeStreamServer() { StopServer(server_, thread_, port_); }

namespace {

// The address of one end of socket `fd`, as a raw system call: the
// descriptors are the server threads', and ThreadSanitizer would take the
// library call for a race with the accept that made them. None of them is
// closed here, only shut down, and only once the server stopped.
bool socketEnd(int fd, bool peer, sockaddr_in* addr) {
  socklen_t len = sizeof *addr;
  return syscall(peer ? SYS_getpeername : SYS_getsockname, fd, addr, &len) == 0 &&
         addr->sin_family == AF_INET;
}

// Shuts down (without closing: the server closes its own descriptors) the
// connections this process accepted on 127.0.0.1:port.
void ShutDownAccepted(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in self{}, peer{};
    if (fd > 2 && fd != dirfd(dir) && socketEnd(fd, false, &self) &&
        ntohs(self.sin_port) == port && socketEnd(fd, true, &peer)) {
      syscall(SYS_shutdown, fd, SHUT_RDWR);
    }
  }
  closedir(dir);
}

}  // namespace

void StopServer(httplib::Server& server, std::jthread& thread, int port) {
  server.stop();
  // Until the listen ends: a connection accepted just before the stop may
  // reach the server's workers after a pass.
  while (server.is_running()) {
    ShutDownAccepted(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread.join();
}

// The playlist goes in last, so a client that can fetch a newly added one finds its files already
// there.
void FakeStreamServer::Serve(const Stream& stream, const std::string& prefix) {
  for (const auto& [name, content] : stream.Files()) AddFile(prefix + name, content);
  AddFile(prefix + "list.m3u8", stream.Playlist());
}

void FakeStreamServer::AddFile(const std::string& path, std::string content) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[path] = std::move(content);
}

void FakeStreamServer::Handle(std::string path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.emplace_back(std::move(path), std::move(handler));
}

std::string FakeStreamServer::Url(const std::string& path, const std::string& userinfo) const {
  return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<FakeRequest> FakeStreamServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int FakeStreamServer::Count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLocked(path);
}

// Count and Answer call this with mu_ held; locking again here would deadlock, as std::mutex is
// not recursive.
int FakeStreamServer::CountLocked(const std::string& path) const {
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const FakeRequest& r) { return r.path == path; }));
}

void FakeStreamServer::Answer(const httplib::Request& req, httplib::Response& res) {
  FakeRequest seen{req.path, 0, req.remote_port, {}, std::chrono::steady_clock::now()};
  if (size_t q = req.target.find('?'); q != std::string::npos) seen.query = req.target.substr(q + 1);
  // httplib adds the addresses of both ends as header fields of its own.
  for (const auto& [k, v] : req.headers) {
    if (!k.starts_with("REMOTE_") && !k.starts_with("LOCAL_")) seen.headers.emplace(k, v);
  }
  std::vector<Handler> handlers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen.nth = CountLocked(req.path);
    requests_.push_back(seen);
    for (const auto& [path, handler] : handlers_) {
      if (path.empty() || path == req.path) handlers.push_back(handler);
    }
  }
  for (const Handler& handler : handlers) {
    if (handler(seen, res)) return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(req.path);
  if (it == files_.end()) {
    res.status = 404;
    res.set_content("not found", "text/plain");
  } else {
    res.set_content(it->second, req.path.ends_with(".m3u8") ? "application/vnd.apple.mpegurl"
                                                            : "application/octet-stream");
  }
}

void SendCutShort(httplib::Response& res, size_t announced, size_t sent) {
  // With 1000 announced and 400 sent, the call at offset 0 writes 400 bytes; the next, at offset
  // 400, returns false and ends the transfer. `sent` must be above zero, or the offset never moves
  // on.
  res.set_content_provider(announced, "video/mp2t",
                           [sent](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset > 0) return false;
                             sink.write(std::string(sent, 'x').data(), sent);
                             return true;
                           });
}

}  // namespace testing_support
