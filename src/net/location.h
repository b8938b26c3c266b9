#pragma once

// Reading what a run depends on from its locations: a location (an http(s)
// URL or a local path) opened for reading, an AES-128 key, a playlist.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "hls/playlist.h"
#include "net/client.h"

namespace hlsfetch {

// A location opened for reading.
struct OpenedLocation {
  bool isUrl = false;
  // For a URL, the final response after redirects; its status and headers
  // are the caller's to judge. Its body has moved to `source`.
  Response response;
  // The bytes: the response body (an empty source when there is none) or
  // the local file (only the range's bytes when one was asked for).
  std::unique_ptr<Source> source;
  // For a local file, which file it is.
  std::optional<FileId> fileId;
};

// Why a location could not be opened, and which way it was tried.
struct LocationError {
  bool isUrl = false;
  Error error;  // the request's or the file system's, unchanged
};

// Opens `location`: a GET on `client` for a URL (asking for `range` alone
// when given; whether the server honoured it is the caller's to judge; with
// `whole`, without the Range field of -H, see Client::Get), or
// the local file. A local path holding a NUL byte is refused: the system
// would open the file named by the bytes before it. Runs on the caller's thread; `client` is used by one
// thread at a time.
[[nodiscard]] std::expected<OpenedLocation, LocationError> OpenLocation(
    Client& client, const std::string& location,
    std::optional<ByteSpan> range = std::nullopt, bool whole = false);

// The 16 bytes of an AES-128 key at `location`: fetched on `client` when it
// is a URL (any status but 2xx fails), else read from the local file. The
// first 16 bytes count; fewer fail ("unexpected EOF", or "EOF" for none).
// Errors are not wrapped.
[[nodiscard]] std::expected<std::vector<uint8_t>, Error> fetchKey(
    Client& client, const std::string& location);

// Loads the media playlist at `input`: fetched on `client` when it is a
// URL (whatever the status: an error page fails in the parser), else opened
// as a local file; parsed strictly. The source is closed on every path
// before the result is looked at. Errors of the request, the file system
// and the parser are returned unchanged, except that a parser error on an
// answer other than 2xx goes on with " (server answered 403 Forbidden)";
// a master playlist gives "Please provide media file". Main thread only.
std::expected<Playlist, Error> decode(Client& client, const std::string& input);

// "Please provide media file": what decode says of a master playlist.
const Error& NotMediaError();

// The same for a playlist of either kind: a master playlist comes back as
// such, with its variants and renditions.
std::expected<Playlist, Error> loadPlaylist(Client& client, const std::string& input);

}  // namespace hlsfetch
