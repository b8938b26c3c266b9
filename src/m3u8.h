#pragma once

#include <expected>
#include <string>

#include "error.h"
#include "http.h"
#include "playlist.h"

namespace hlsfetch {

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
