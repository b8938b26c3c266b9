// A stand-in for a wide-area link on loopback, for the benchmarks only:
// a TCP proxy that delays every byte by half a round trip in each direction
// and caps each connection's rate in each direction. The kernel of the
// benchmark machine has no traffic shaping, so this is done in user space.
//
//   wanproxy --upstream PORT [--listen PORT] [--rtt-ms MS] [--rate-mbps MB/s]
//            [--port-file FILE]
//
// Listens on 127.0.0.1 (an ephemeral port unless --listen is given; the
// port is written to FILE once the socket listens) and forwards every
// connection to 127.0.0.1:UPSTREAM. A rate of 0 (the default) means no cap;
// MB/s are 10^6 bytes a second.
//
// The model of one direction of a connection: the bytes read from one side
// go through a bottleneck of the given rate (first come, first served),
// then travel for RTT/2 before they are written to the other side. The
// first bytes a client sends are held one more round trip, which is what
// the TCP handshake costs on a real link (on loopback it costs nothing).
// What waits in the proxy is bounded by the bandwidth-delay product plus
// 256 KiB, so that a fast sender is slowed down by the usual back-pressure
// instead of filling the proxy's memory.
//
// One thread per direction of each connection: the benchmarks open a few
// dozen connections at most.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

struct Settings {
  int listenPort = 0;
  int upstreamPort = 0;
  Nanos oneWay{0};
  double bytesPerSecond = 0;  // 0: no cap
  std::string portFile;
};

// A socket descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Chunk {
  Clock::time_point due;
  std::unique_ptr<char[]> bytes;
  size_t size;
};

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Moves the bytes of one direction, from `src` to `dst`, through the model
// above. `holdUntil` delays the first bytes (the handshake). Returns false
// after a failure, when the whole connection is to be torn down.
bool pump(int src, int dst, const Settings& s, Clock::time_point holdUntil) {
  // Small reads under a cap keep the pacing smooth (16 KiB is 4 ms at
  // 4 MB/s); without one, large reads keep the proxy's own cost low.
  const size_t readSize = s.bytesPerSecond > 0 ? 16 * 1024 : 256 * 1024;
  const double bdp = s.bytesPerSecond * std::chrono::duration<double>(2 * s.oneWay).count();
  const size_t limit = s.bytesPerSecond > 0 ? static_cast<size_t>(bdp) + 256 * 1024
                                            : 4 * 1024 * 1024;
  std::deque<Chunk> queue;
  size_t queued = 0;
  bool eof = false;
  Clock::time_point linkFree = Clock::time_point::min();
  // Chunks are read straight into buffers that are used again once
  // written: a fresh large buffer for every read would cost a mapping and
  // its page faults each time, more than moving the bytes.
  std::vector<std::unique_ptr<char[]>> spare;

  for (;;) {
    Clock::time_point now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      Chunk& c = queue.front();
      if (!writeAll(dst, c.bytes.get(), c.size)) return false;
      queued -= c.size;
      spare.push_back(std::move(c.bytes));
      queue.pop_front();
      now = Clock::now();
    }
    if (eof && queue.empty()) {
      ::shutdown(dst, SHUT_WR);
      return true;
    }

    pollfd p{src, static_cast<short>(!eof && queued < limit ? POLLIN : 0), 0};
    timespec ts{};
    timespec* timeout = nullptr;
    if (!queue.empty()) {
      auto wait = std::chrono::duration_cast<Nanos>(queue.front().due - now);
      ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);
      timeout = &ts;
    }
    int r = ::ppoll(&p, 1, timeout, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0 || p.events == 0) continue;
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    if (spare.empty()) spare.push_back(std::make_unique_for_overwrite<char[]>(readSize));
    ssize_t n = ::recv(src, spare.back().get(), readSize, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) {
      eof = true;
      continue;
    }
    Clock::time_point arrival = std::max(Clock::now(), holdUntil);
    Clock::time_point depart = std::max(arrival, linkFree);
    if (s.bytesPerSecond > 0) {
      depart += std::chrono::duration_cast<Nanos>(
          std::chrono::duration<double>(static_cast<double>(n) / s.bytesPerSecond));
    }
    linkFree = depart;
    queue.push_back(Chunk{depart + s.oneWay, std::move(spare.back()), static_cast<size_t>(n)});
    spare.pop_back();
    queued += static_cast<size_t>(n);
  }
}

struct Connection {
  Fd client;
  Fd upstream;
  std::atomic<bool> done{false};
  std::jthread thread;
};

void serve(Connection& c, const Settings& s, Clock::time_point accepted) {
  auto tearDown = [&c] {
    ::shutdown(c.client.get(), SHUT_RDWR);
    ::shutdown(c.upstream.get(), SHUT_RDWR);
  };
  {
    std::jthread back([&] {
      if (!pump(c.upstream.get(), c.client.get(), s, Clock::time_point::min())) tearDown();
    });
    if (!pump(c.client.get(), c.upstream.get(), s, accepted + 2 * s.oneWay)) tearDown();
  }
  c.done = true;
}

int connectUpstream(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  setNoDelay(fd);
  return fd;
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: wanproxy --upstream PORT [--listen PORT] [--rtt-ms MS] "
      "[--rate-mbps MB/s] [--port-file FILE]\n",
      stderr);
  std::exit(2);
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--upstream") {
      s.upstreamPort = std::atoi(v);
    } else if (a == "--listen") {
      s.listenPort = std::atoi(v);
    } else if (a == "--rtt-ms") {
      s.oneWay = std::chrono::duration_cast<Nanos>(
          std::chrono::duration<double, std::milli>(std::atof(v) / 2));
    } else if (a == "--rate-mbps") {
      s.bytesPerSecond = std::atof(v) * 1e6;
    } else if (a == "--port-file") {
      s.portFile = v;
    } else {
      usage();
    }
  }
  if (s.upstreamPort <= 0) usage();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.listenPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener.get(), 1024) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("wanproxy: listen");
    return 1;
  }
  const int port = ntohs(a.sin_port);
  if (!s.portFile.empty()) {
    // Written to a side file and renamed, so that a reader never sees half
    // a number.
    std::string tmp = s.portFile + ".tmp";
    std::ofstream(tmp) << port << '\n';
    std::rename(tmp.c_str(), s.portFile.c_str());
  }

  std::list<Connection> connections;
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("wanproxy: accept");
      return 1;
    }
    const Clock::time_point accepted = Clock::now();
    // Finished connections are joined here, so that threads do not pile up
    // over a long run.
    connections.remove_if([](Connection& c) { return c.done.load(); });
    setNoDelay(fd);
    int up = connectUpstream(s.upstreamPort);
    if (up < 0) {
      std::perror("wanproxy: connect upstream");
      ::close(fd);
      continue;
    }
    Connection& c = connections.emplace_back();
    c.client.reset(fd);
    c.upstream.reset(up);
    c.thread = std::jthread([&c, &s, accepted] { serve(c, s, accepted); });
  }
}
