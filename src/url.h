#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error.h"

namespace hlsfetch {

// A URL split into its RFC 3986 components, kept as written (not decoded).
struct Url {
  std::string scheme;    // lower-cased; empty for a relative reference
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

  // Recomposes the URL (RFC 3986 section 5.3). An empty port is left out
  // together with its ":".
  std::string String() const;
  // The same without the user information.
  std::string StringWithoutUserinfo() const;
};

// Parses an absolute URL or a relative reference. Fails on text that is not
// a URI reference: control bytes, a "%" without two hexadecimal digits after
// it (outside the query), a port that is not digits, a "[" host without its
// "]", characters that cannot stand in a host or user information, or a
// ":" in the first segment of a relative path. Errors name the offending
// part, e.g. `invalid port ":8x" after host`.
std::expected<Url, Error> ParseUrl(std::string_view text);

// Resolves `ref` against `base` (RFC 3986 section 5.2, with dot segments
// removed).
Url ResolveReference(const Url& base, const Url& ref);

// Decodes the percent escapes of one URL component. Escapes must already be
// valid (ParseUrl checked them); an invalid one is kept as written.
std::string PercentDecode(std::string_view s);

// `text` for showing in a log line or error: when it is a URL whose user
// information holds a password, the password is replaced by "***" (also
// when the rest of the URL would not parse); anything else is returned
// unchanged.
std::string RedactUrl(std::string_view text);

}  // namespace hlsfetch
