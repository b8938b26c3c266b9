#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace testing_support {

// A server program run as a child in the foreground, its standard streams
// on /dev/null, and stopped by PID (SIGTERM, then waited for) when the
// object goes away.
class ServerProcess {
 public:
  // Starts argv[0] (a path) and waits up to 5 s until something accepts
  // connections on 127.0.0.1:port; ok() says whether it did. A child that
  // did not is killed at once.
  ServerProcess(const std::vector<std::string>& argv, int port);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ok() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

struct NginxOptions {
  std::string root;      // directory served at "/"
  std::string certFile;  // when set (with keyFile), serve TLS with HTTP/2
  std::string keyFile;
  std::string extraServerConfig;  // lines added inside the server block
};

// A real nginx on 127.0.0.1 and a free port, started as a child process in
// the foreground (no daemon, no worker processes) and stopped by PID when
// the object goes away. ok() is false when nginx could not be started;
// error() then says why.
class Nginx {
 public:
  explicit Nginx(const NginxOptions& options);
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return process_ != nullptr; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>" with TLS.
  std::string BaseUrl() const;

 private:
  TempDir prefix_;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
  std::string error_;
};

class Stream;

// Base of the end-to-end suites that fetch from a real nginx. One nginx per
// suite serves a fresh root; each test serves what it needs below it and
// runs the tool in a work directory of its own, work_.
//
//   class FooTest : public NginxStreamTest {};
//   TEST_F(FooTest, Fetches) {
//     Stream s;
//     s.Segments(3, 1000);
//     ProcResult r = work_.Fetch(Serve(s, "plain") + "list.m3u8");
//     EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext());
//   }
class NginxStreamTest : public ::testing::Test {
 protected:
  explicit NginxStreamTest(const std::string& outName = "out.ts") : work_(outName) {}

  // Starts the suite's nginx on a fresh root, with `extraServerConfig`
  // inside its server block. A suite that needs more than the default
  // calls it from a SetUpTestSuite of its own.
  static void StartNginx(const std::string& extraServerConfig = "");
  static void SetUpTestSuite() { StartNginx(); }
  static void TearDownTestSuite();
  // Fails the test when nginx did not start.
  void SetUp() override;

  // The URL and the file of `path` below the root ("" for the root).
  static std::string Url(const std::string& path);
  static std::string Path(const std::string& path);
  // Makes the directory "<name>/" below the root; returns its URL, with the
  // final "/".
  static std::string ServeDir(const std::string& name);
  // Writes `stream` into ServeDir(name), its playlist as "list.m3u8";
  // returns the directory's URL.
  static std::string Serve(const Stream& stream, const std::string& name);

  ToolWorkDir work_;

 private:
  // Shared by the suites one after the other: gtest runs one suite at a
  // time, and each starts its own nginx.
  static std::unique_ptr<TempDir> root_;
  static std::unique_ptr<Nginx> nginx_;
};

// A TCP port on 127.0.0.1 that was free a moment ago. Another process may
// take it at any time: for a port where nothing must listen, use
// RefusingPort.
int FreePort();

// A port on 127.0.0.1 where connections are refused for as long as the
// object lives: it is bound but never listens, so no other server (of this
// test or of another running beside it) can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Blocks until something accepts connections on 127.0.0.1:port, or the
// timeout passes. Returns whether it did.
bool WaitForPort(int port, int timeoutMs);

// Path of the nginx binary, or "" when it is not installed.
std::string NginxBinary();

}  // namespace testing_support
