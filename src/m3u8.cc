#include "m3u8.h"

#include "url.h"

namespace hlsfetch {

namespace {

const Error& errNotMedia() {
  static const Error kErr = Error::New("Please provide media file");
  return kErr;
}

}  // namespace

std::expected<Playlist, Error> decode(Client& client, const std::string& input) {
  auto opened = OpenLocation(client, input);
  if (!opened) return std::unexpected(opened.error().error);
  // Whatever the status, the body is what the server says the playlist
  // is: an error page fails in the parser with the parser's words.
  std::expected<Playlist, Error> pl = parsePlaylist(*opened->source);
  opened->source.reset();
  if (!pl) return pl;
  if (pl->kind != PlaylistKind::kMedia) return std::unexpected(errNotMedia());
  return pl;
}

}  // namespace hlsfetch
