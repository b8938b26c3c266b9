#pragma once

#include <expected>
#include <string>

#include "error.h"
#include "playlist.h"

namespace hlsfetch {

// Loads the media playlist at `input`: fetched with httpGet when it is a
// URL, else opened as a local file; parsed strictly. The source is closed on
// every path before the result is looked at. Errors of the request, the
// file system and the parser are returned unchanged; a master playlist gives
// "Please provide media file". Main thread only.
std::expected<Playlist, Error> decode(const std::string& input);

}  // namespace hlsfetch
