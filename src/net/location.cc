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

// `err` as of `kind`, unless it tells its own (a stop is a stop).
Error ofKind(ErrorKind kind, const Error& err) {
  return err.kind() == ErrorKind::kOther ? Error::OfKind(kind, err) : err;
}

HttpAnswer answerOf(const Response& resp) {
  return HttpAnswer{resp.status, resp.Header("Retry-After"), std::chrono::system_clock::now()};
}

// The attempts at one location: several for a URL, as `retry` says; one
// for a local file, whose fault does not pass by itself.
Error attempts(const std::string& location, RetryOptions retry, const std::string& what,
               const std::function<Error()>& attempt) {
  if (!utils::IsValidUrl(location)) return attempt();
  retry.what = what;
  retry.stopWhenIncurable = true;
  retry.lineStart = "download " + what + " from " + RedactUrl(location) + " error: ";
  return WithRetries(retry, attempt);
}

}  // namespace

std::expected<OpenedLocation, Error> OpenLocation(Client& client, const std::string& location,
                                                  std::optional<ByteSpan> range, bool whole) {
  OpenedLocation opened;
  opened.isUrl = utils::IsValidUrl(location);
  if (opened.isUrl) {
    auto resp = client.Get(location, range, whole);
    if (!resp) return std::unexpected(ofKind(ErrorKind::kNetwork, resp.error()));
    opened.response = std::move(*resp);
    if (opened.response.body) {
      opened.source = std::move(opened.response.body);
    } else {
      opened.source = std::make_unique<EmptySource>();
    }
    return opened;
  }
  if (location.find('\0') != std::string::npos) {
    return std::unexpected(Error::OfKind(
        ErrorKind::kLocalFile, Error::New("open " + Quote(location) + ": path holds a NUL byte")));
  }
  // A FIFO (a playlist piped in) waits for its writer; a stop must end
  // that wait as it ends a request's.
  auto file = File::OpenReadStoppable(location, client.transferOptions().stop);
  if (!file) return std::unexpected(ofKind(ErrorKind::kLocalFile, file.error()));
  if (auto id = file->Id()) opened.fileId = *id;
  if (range) {
    opened.source = std::make_unique<FileSpanSource>(std::move(*file), *range);
  } else {
    opened.source = std::make_unique<File>(std::move(*file));
  }
  return opened;
}

std::expected<std::vector<uint8_t>, Error> fetchKey(Client& client, const std::string& location,
                                                    RetryOptions retry) {
  Bytes key;
  Error err = attempts(location, std::move(retry), "key", [&]() -> Error {
    auto opened = OpenLocation(client, location, std::nullopt, true);
    if (!opened) return opened.error();
    // An error page is not a key: its first bytes would silently decrypt
    // every segment into garbage.
    const long status = opened->response.status;
    if (opened->isUrl && (status < 200 || status > 299)) {
      return Error::Http("key server answered " + std::to_string(status),
                         answerOf(opened->response));
    }
    auto read = readKey(*opened->source);
    if (!read) return ofKind(opened->isUrl ? ErrorKind::kNetwork : ErrorKind::kLocalFile,
                             read.error());
    key = std::move(*read);
    return Error();
  });
  if (err) return std::unexpected(err);
  return key;
}

const Error& NotMediaError() {
  static const Error kErr = Error::New("Please provide media file");
  return kErr;
}

std::expected<Playlist, Error> decode(Client& client, const std::string& input) {
  auto loaded = LoadPlaylist(client, input, OneAttempt());
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->playlist.kind != PlaylistKind::kMedia) return std::unexpected(NotMediaError());
  return std::move(loaded->playlist);
}

std::expected<LoadedPlaylist, Error> LoadPlaylist(
    Client& client, const std::string& input, RetryOptions retry,
    const std::map<std::string, std::string>& imports) {
  LoadedPlaylist loaded;
  Error err = attempts(input, std::move(retry), "playlist", [&]() -> Error {
    auto opened = OpenLocation(client, input, std::nullopt, true);
    if (!opened) return opened.error();
    if (opened->isUrl && opened->response.status == 206) {
      // A part of the playlist would pass for the whole of a shorter one.
      return Error::New("the server answered with a part of the playlist (" + StatusText(206) +
                        ")");
    }
    const std::string url = opened->isUrl ? opened->response.url : input;
    // Whatever the status, the body is what the server says the playlist
    // is: an error page fails in the parser with the parser's words.
    auto text = ReadPlaylistText(*opened->source);
    opened->source.reset();
    if (!text) {
      if (text.error().Is(ErrPlaylistTooLarge)) return text.error();
      return ofKind(opened->isUrl ? ErrorKind::kNetwork : ErrorKind::kLocalFile, text.error());
    }
    std::expected<Playlist, Error> pl =
        parsePlaylistText(*text, DefineContext{opened->isUrl ? url : "", &imports});
    const long status = opened->response.status;
    if (!pl && opened->isUrl && (status < 200 || status > 299)) {
      // The parser's words first, as ever; then what the server said, which
      // is the real story behind "#EXTM3U absent".
      return Error::Http(pl.error().message() + " (server answered " + StatusText(status) + ")",
                         answerOf(opened->response));
    }
    if (!pl) return pl.error();
    loaded = LoadedPlaylist{std::move(*pl), url};
    return Error();
  });
  if (err) return std::unexpected(err);
  return loaded;
}

}  // namespace hlsfetch
