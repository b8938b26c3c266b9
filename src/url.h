#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error.h"

namespace hlsfetch {

// A URL split into its RFC 3986 components, kept as written (not decoded).
struct Url {
  std::string scheme;    // lower-cased
  bool hasAuthority = false;
  std::string userinfo;  // without the "@"
  bool hasUserinfo = false;
  std::string host;      // with brackets for IPv6 literals
  std::string port;      // digits, may be empty
  std::string path;
  std::string query;     // without the "?"
  bool hasQuery = false;
  std::string fragment;  // without the "#"
  bool hasFragment = false;

  // Recomposes the URL (RFC 3986 section 5.3).
  std::string String() const;
  // The same without the user information.
  std::string StringWithoutUserinfo() const;
};

// Parses an absolute URL or a relative reference. Fails on text that is not
// a URI reference (control bytes, bad percent escapes, a bad port).
std::expected<Url, Error> ParseUrl(std::string_view text);

// Resolves `ref` against `base` (RFC 3986 section 5.2, with dot segments
// removed).
Url ResolveReference(const Url& base, const Url& ref);

// `text` for showing in a log line or error: when it is a URL whose user
// information holds a password, the password is replaced by "***";
// anything else is returned unchanged.
std::string RedactUrl(std::string_view text);

}  // namespace hlsfetch
