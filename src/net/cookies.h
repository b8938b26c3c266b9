#pragma once

// The cookies of a run: the -cookies file, read once into a store of our
// own that every request of every client of the run consults, and one
// libcurl store, shared by the same requests, for the cookies servers set
// during the run. The file's cookies are not handed to libcurl: its store
// checks every cookie of a domain for a duplicate at each insert, and a
// file of tens of thousands of cookies for one site would take minutes
// to load (and libcurl would read the file again for every client).

#include <cstddef>
#include <ctime>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hlsfetch {

// A cookie file with a name or value that holds a control byte: refused
// like a bad option. err.Is(ErrBadCookieFile).
extern const Error ErrBadCookieFile;

// At most this many of the file's cookies go with one request, in a Cookie
// field of at most kMaxCookieField bytes (its name included): beyond that
// a server refuses the request whole. libcurl keeps its own cookies to the
// same bounds.
inline constexpr size_t kMaxCookiesSent = 150;
inline constexpr size_t kMaxCookieField = 8190;

class CookieJar {
 public:
  // Reads the Netscape-format cookie file at `path` (tab-separated domain,
  // subdomains flag, path, secure flag, expiry, name, value; "#HttpOnly_"
  // before the domain marks an HTTP-only cookie; other lines starting with
  // "#", and empty ones, are comments). A line that is not a cookie is left
  // out, as libcurl would; a later line for the same name, domain and path
  // replaces the earlier one in its place. The file is opened without
  // waiting (a FIFO is refused, never blocks) and must be a regular file.
  // Errors: "cookie file: open <path>: <system's words>", "cookie file
  // <path> is not a regular file", "cookie file <path>: line <n>: control
  // byte in a cookie's name or value" (Is ErrBadCookieFile), a read error,
  // or ErrCanceled as soon as `stop` is requested, however long the file.
  [[nodiscard]] static std::expected<std::shared_ptr<CookieJar>, Error> Load(
      const std::string& path, std::stop_token stop = {});

  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // The libcurl share handle (a CURLSH*, untyped here so that no curl type
  // leaves the net module's curl code) that holds the cookies servers set;
  // handles that use it share them, from any thread. Lives as long as this
  // object.
  void* share() const;

  // The file's cookies for a request to `url` at `now`, as a Cookie field's
  // value ("a=1; b=2"; "" for none): those whose domain, path, secure flag
  // and expiry let them go there (RFC 6265 section 5.4; secure ones to https
  // and to the loopback host, as libcurl sends its own), longest path first,
  // then in the file's order, within kMaxCookiesSent and kMaxCookieField.
  // A cookie that a server replaced (TakeServerCookies) goes no more. Any
  // thread.
  std::string FileCookiesFor(std::string_view url, std::time_t now = std::time(nullptr)) const;

  // After a response set cookies: the cookies of the share, read through
  // `easy` (a CURL* that uses share()), replace the file's cookies of the
  // same name, domain and path from now on. Any thread.
  void TakeServerCookies(void* easy);

 private:
  struct Impl;
  CookieJar();
  std::unique_ptr<Impl> impl_;
};

}  // namespace hlsfetch
