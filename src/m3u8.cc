#include "m3u8.h"

#include "http_status.h"
#include "url.h"

namespace hlsfetch {

const Error& NotMediaError() {
  static const Error kErr = Error::New("Please provide media file");
  return kErr;
}

std::expected<Playlist, Error> decode(Client& client, const std::string& input) {
  auto pl = loadPlaylist(client, input);
  if (pl && pl->kind != PlaylistKind::kMedia) return std::unexpected(NotMediaError());
  return pl;
}

std::expected<Playlist, Error> loadPlaylist(Client& client, const std::string& input) {
  auto opened = OpenLocation(client, input);
  if (!opened) return std::unexpected(opened.error().error);
  // Whatever the status, the body is what the server says the playlist
  // is: an error page fails in the parser with the parser's words.
  std::expected<Playlist, Error> pl = parsePlaylist(*opened->source);
  opened->source.reset();
  const long status = opened->response.status;
  if (!pl && opened->isUrl && (status < 200 || status > 299)) {
    // The parser's words first, as ever; then what the server said, which
    // is the real story behind "#EXTM3U absent".
    return std::unexpected(Error::WithCause(
        pl.error().message() + " (server answered " + StatusText(status) + ")", pl.error()));
  }
  return pl;
}

}  // namespace hlsfetch
