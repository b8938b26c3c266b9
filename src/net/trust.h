#pragma once

// The trusted root certificates of one run, read once and shared by every
// TLS connection of every client of the run. Left to itself, libcurl reads
// and parses the whole CA bundle (some 150 certificates, tens of
// milliseconds of CPU) once per client.

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace hlsfetch {

class TrustStore {
 public:
  // The certificates of `caFile` (PEM) alone; with "", the system's roots:
  // the CA bundle file and directory libcurl was built to read. Nothing is
  // read until the first connection needs them.
  explicit TrustStore(std::string caFile = "");
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes the OpenSSL SSL_CTX `sslCtx` (untyped here, so that no OpenSSL
  // type leaves the module) verify peers against these roots; it holds a
  // reference of its own to them, which may outlive this object. The first
  // call reads the certificates; when that fails, it and every later call
  // return the same error and leave `sslCtx` as it was: "error setting
  // certificate file: <path>" or "error setting certificate path: <dir>".
  // Any thread, several at once.
  [[nodiscard]] Error Install(void* sslCtx);

 private:
  struct Roots;
  void load();

  const std::string caFile_;
  std::once_flag loaded_;
  // Both written once under loaded_, read only after it.
  std::unique_ptr<Roots> roots_;
  Error loadErr_;
};

}  // namespace hlsfetch
