#pragma once

#include <sys/types.h>

#include <string>

#include "support/tempdir.h"

namespace testing_support {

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
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>" with TLS.
  std::string BaseUrl() const;

 private:
  TempDir prefix_;
  bool tls_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Blocks until something accepts connections on 127.0.0.1:port, or the
// timeout passes. Returns whether it did.
bool WaitForPort(int port, int timeoutMs);

// Path of the nginx binary, or "" when it is not installed.
std::string NginxBinary();

}  // namespace testing_support
