#pragma once

// Reading what a run depends on from its locations: a location (an http(s)
// URL or a local path) opened for reading, an AES-128 key, a playlist.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "hls/playlist.h"
#include "net/client.h"
#include "net/retry.h"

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

// Opens `location`: a GET on `client` for a URL (asking for `range` alone
// when given; whether the server honoured it is the caller's to judge; with
// `whole`, without the Range field of -H, see Client::Get), or
// the local file. A local path holding a NUL byte is refused: the system
// would open the file named by the bytes before it. The error is the
// request's (of kind kNetwork, or kCanceled once the client is stopped) or
// the file system's (kLocalFile), its text unchanged. Runs on the caller's
// thread; `client` is used by one thread at a time.
[[nodiscard]] std::expected<OpenedLocation, Error> OpenLocation(
    Client& client, const std::string& location,
    std::optional<ByteSpan> range = std::nullopt, bool whole = false);

// The 16 bytes of an AES-128 key at `location`: fetched on `client` when it
// is a URL (any status but 2xx fails, as kHttpStatus), else read from the
// local file. The first 16 bytes count; fewer fail ("unexpected EOF", or
// "EOF" for none). A URL is tried as `retry` says (its `what` and
// `lineStart` are set here: "retry key: <n>", "download key from <url>
// error: ...", and an incurable failure is not tried again: see
// Incurable); a local file once. Errors, the last attempt's, are not
// wrapped.
[[nodiscard]] std::expected<std::vector<uint8_t>, Error> fetchKey(
    Client& client, const std::string& location, RetryOptions retry = OneAttempt());

// A playlist and where it was read from.
struct LoadedPlaylist {
  Playlist playlist;
  // The URL of the answer, after redirects, or the local path as given:
  // what its relative URIs resolve against.
  std::string url;
};

// Loads the playlist (of either kind) at `input`: fetched on `client` when
// it is a URL (whatever the status: an error page fails in the parser),
// else opened as a local file; parsed strictly, with `imports` (a master
// playlist's variables) for EXT-X-DEFINE's IMPORT and the final URL for
// its QUERYPARAM. The source is closed on every path before the result is
// looked at. A URL is tried as `retry` says (its `what` and `lineStart`
// are set here: "retry playlist: <n>", "download playlist from <url>
// error: ..."): a request that fails, or an answer other than 2xx that
// does not parse, is tried again unless the failure is incurable (see
// Incurable: a certificate that does not verify, a 403); a local file is
// read once. Errors of the
// request, the file system and the parser are returned unchanged, except
// that a parser error on an answer other than 2xx goes on with " (server
// answered 403 Forbidden)". Main thread only.
[[nodiscard]] std::expected<LoadedPlaylist, Error> LoadPlaylist(
    Client& client, const std::string& input, RetryOptions retry,
    const std::map<std::string, std::string>& imports = {});

// LoadPlaylist for a media playlist, once: a master playlist gives "Please
// provide media file".
std::expected<Playlist, Error> decode(Client& client, const std::string& input);

// "Please provide media file": what decode says of a master playlist.
const Error& NotMediaError();

}  // namespace hlsfetch
