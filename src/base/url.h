#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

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

// The user name and password of a URL's user information, percent-decoded:
// what a request sends apart from the URL, which then goes without them
// (Url::StringWithoutUserinfo). The password is "" when none is given.
struct Credentials {
  std::string username;
  std::string password;
};
// None when `u` has no user information.
std::optional<Credentials> CredentialsOf(const Url& u);

// `text` for showing in a log line or error, a URL or a local path: when it
// is a URL whose user information holds a password, the password is
// replaced by "***" (also when the rest of the URL would not parse); then
// what a terminal would act on is percent-encoded (Printable), so that no
// location a playlist names can retitle the window or clear the screen.
std::string RedactUrl(std::string_view text);

// Locations: what the playlist, a key or a segment is read from. A location
// is an http(s) URL when utils::IsValidUrl says so, else a local path; this
// is the one place that decides.

// Where a playlist URI is read from, given the base URL. An absolute http(s)
// URL stands as it is. Against an http(s) base, a root-relative ("/a/s.ts")
// or scheme-relative ("//h/s.ts") URI is resolved against the base's scheme
// and host, and every result is a URL: characters a URL cannot hold are
// percent-encoded, so a remote playlist never names a local file. Anything
// else is base + uri as plain text. Pure; any thread.
std::string ResolveLocation(std::string_view base, std::string_view uri);

// Where a URI of the playlist at the http(s) URL `playlistUrl` is read
// from: a relative reference is resolved against that URL as RFC 3986 says
// (so a query of the playlist's URL never leaks into a segment's path);
// anything with a scheme is placed as ResolveLocation places it against
// the playlist's directory. The result is always a URL. Pure; any thread.
std::string ResolveAgainstPlaylist(std::string_view playlistUrl, std::string_view uri);

// Where a URI of a playlist is read from: against `playlistURL` as RFC 3986
// says when it is set (an http(s) playlist without -baseurl), else placed
// after `baseURL` as ResolveLocation places it. The one rule for segment,
// key, map and variant URIs.
std::string LocateInPlaylist(const std::string& playlistURL, const std::string& baseURL,
                             std::string_view uri);

// LocateInPlaylist for the many URIs of one playlist, its URL and base
// parsed once. Any thread.
class PlaylistLocator {
 public:
  PlaylistLocator(std::string playlistURL, std::string baseURL);
  std::string Locate(std::string_view uri) const;

 private:
  std::string playlistURL_;
  std::string baseURL_;
  std::string base_;               // BaseOfUrl(playlistURL_)
  std::optional<Url> playlist_;    // playlistURL_ parsed
};

// The base URL of a playlist at an http(s) URL: its path up to and
// including the last "/", without query or fragment ("" when `url` is not
// an http(s) URL).
std::string BaseOfUrl(std::string_view url);

// Whether `s` is an http(s) URL that the location test accepts.
bool IsHttpUrl(std::string_view s);

}  // namespace hlsfetch
