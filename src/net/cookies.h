#pragma once

// The cookies of a run: the -cookies file read once into one store that
// every request of every client of the run shares, together with the
// cookies servers set during the run. Left to itself, libcurl would read
// the whole file again for every client, and a large file costs seconds
// each time.

#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace hlsfetch {

// A cookie file with a name or value that holds a control byte: refused
// like a bad option. err.Is(ErrBadCookieFile).
extern const Error ErrBadCookieFile;

class CookieJar {
 public:
  // Reads the Netscape-format cookie file at `path` (tab-separated domain,
  // subdomains flag, path, secure flag, expiry, name, value; "#HttpOnly_"
  // before the domain marks an HTTP-only cookie; other lines starting with
  // "#", and empty ones, are comments). The file is opened without waiting
  // (a FIFO is refused, never blocks) and must be a regular file. Errors:
  // "cookie file: open <path>: <system's words>", "cookie file <path> is
  // not a regular file", "cookie file <path>: line <n>: control byte in a
  // cookie's name or value" (Is ErrBadCookieFile), a read error, or
  // ErrCanceled as soon as `stop` is requested, however long the file.
  [[nodiscard]] static std::expected<std::shared_ptr<CookieJar>, Error> Load(
      const std::string& path, std::stop_token stop = {});

  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // The libcurl share handle (a CURLSH*, untyped here so that no curl type
  // leaves the net module's curl code) that holds the cookies; handles
  // that use it share them, from any thread. Lives as long as this object.
  void* share() const;

 private:
  struct Impl;
  CookieJar();
  std::unique_ptr<Impl> impl_;
};

}  // namespace hlsfetch
