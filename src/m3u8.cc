#include "m3u8.h"

#include "file.h"
#include "http.h"
#include "run.h"
#include "utils/utils.h"

namespace hlsfetch {

namespace {

const Error& errNotMedia() {
  static const Error kErr = Error::New("Please provide media file");
  return kErr;
}

}  // namespace

std::expected<Playlist, Error> decode(const std::string& input) {
  std::expected<Playlist, Error> pl;
  if (utils::IsValidUrl(input)) {
    auto resp = mainClient().Get(input);
    if (!resp) return std::unexpected(resp.error());
    // Whatever the status, the body is what the server says the playlist
    // is: an error page fails in the parser with the parser's words.
    if (resp->body) {
      pl = parsePlaylist(*resp->body);
      resp->body->Close();
    } else {
      pl = parsePlaylistText("");
    }
  } else {
    auto file = File::OpenRead(input);
    if (!file) return std::unexpected(file.error());
    pl = parsePlaylist(*file);
    file->Close();
  }
  if (!pl) return pl;
  if (pl->kind != PlaylistKind::kMedia) return std::unexpected(errNotMedia());
  return pl;
}

}  // namespace hlsfetch
