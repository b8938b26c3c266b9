

#include "net/location.h"

#include <span>

#include "base/quote.h"
#include "base/url.h"
#include "base/utils.h"
#include "net/byterange.h"
#include "net/status.h"

namespace hlsfetch {

namespace {

using Bytes = std::vector<uint8_t>;

std::expected<Bytes, Error> readKey(Source& src) {
  Bytes key(16);
  size_t got = 0;
  while (got < key.size()) {
    ReadResult r = src.Read(std::span<uint8_t>(key).subspan(got));
    got += r.n;
    if (r.err) return std::unexpected(r.err);
    if (r.eof && got < key.size()) {
      return std::unexpected(Error::New(got == 0 ? "EOF" : "unexpected EOF"));
    }
  }
  return key;
}

}  // namespace

std::expected<OpenedLocation, LocationError> OpenLocation(
    Client& client, const std::string& location, std::optional<ByteSpan> range, bool whole) {
  OpenedLocation opened;
  opened.isUrl = utils::IsValidUrl(location);
  if (opened.isUrl) {
    auto resp = client.Get(location, range, whole);
    if (!resp) return std::unexpected(LocationError{true, resp.error()});
    opened.response = std::move(*resp);
    if (opened.response.body) {
      opened.source = std::move(opened.response.body);
    } else {
      opened.source = std::make_unique<EmptySource>();
    }
    return opened;
  }
  if (location.find('\0') != std::string::npos) {
    return std::unexpected(
        LocationError{false, Error::New("open " + Quote(location) + ": path holds a NUL byte")});
  }
  auto file = File::OpenRead(location);
  if (!file) return std::unexpected(LocationError{false, file.error()});
  if (auto id = file->Id()) opened.fileId = *id;
  if (range) {
    opened.source = std::make_unique<FileSpanSource>(std::move(*file), *range);
  } else {
    opened.source = std::make_unique<File>(std::move(*file));
  }
  return opened;
}

std::expected<std::vector<uint8_t>, Error> fetchKey(Client& client, const std::string& location) {
  auto opened = OpenLocation(client, location, std::nullopt, true);
  if (!opened) return std::unexpected(opened.error().error);
  // An error page is not a key: its first bytes would silently decrypt
  // every segment into garbage.
  const long status = opened->response.status;
  if (opened->isUrl && (status < 200 || status > 299)) {
    return std::unexpected(Error::New("key server answered " + std::to_string(status)));
  }
  return readKey(*opened->source);
}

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
  auto opened = OpenLocation(client, input, std::nullopt, true);
  if (!opened) return std::unexpected(opened.error().error);
  if (opened->isUrl && opened->response.status == 206) {
    // A part of the playlist would pass for the whole of a shorter one.
    return std::unexpected(Error::New("the server answered with a part of the playlist (" +
                                      StatusText(206) + ")"));
  }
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
