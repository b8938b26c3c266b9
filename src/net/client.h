#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "net/transfer.h"

namespace hlsfetch {

class Client;
class CookieJar;
class RateLimit;
struct Url;
class TrustStore;

// The body of a response, streamed from the network as it is read: it never
// holds more than one network buffer (and, for a gzip body, a fixed-size
// decoding buffer). Reading it to its end lets the
// connection go back to its client's pool; destroying it earlier closes the
// connection (an HTTP/2 stream is reset instead). A body must be destroyed
// before the client that made it. A client has at most one open body at a
// time: its next Get closes the previous body, whose reads then fail.
class Body : public Source {
 public:
  ~Body() override;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Errors: the transfer's (a broken connection, a body shorter than its
  // announced length, no byte for the stall limit), a gzip body that is
  // corrupt ("Error while processing content unencoding: <cause>") or cut
  // short ("... unexpected end of file"),
  // or ErrCanceled once the client's stop is requested. After an error or
  // the end, every further read reports the same.
  ReadResult Read(std::span<uint8_t> p) override;
  // Hands the network's buffers straight to `sink`, without a copy (a gzip
  // body goes through its decoding buffer), until the end. A sink error
  // stops the transfer and is returned unchanged.
  Error WriteTo(Sink& sink) override;
  // Closes the body now (same as destroying it).
  void Close();

 private:
  friend class Client;
  struct Link;
  explicit Body(std::unique_ptr<Link> link);
  std::unique_ptr<Link> link_;
};

// The final response of a request, after redirects.
struct Response {
  long status = 0;
  // The protocol of the status line: "HTTP/1.1", "HTTP/2", ...
  std::string proto;
  // The header fields in the order received, names as sent. When the body
  // was decoded (gzip is the coding asked for), Content-Encoding and
  // Content-Length are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<Body> body;
  // The URL this response answers: the one asked for (as given), or the
  // last Location followed, resolved. What the resource's relative
  // references resolve against.
  std::string url;

  // The first value of the named header (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  // The User-Agent of every request; no such header when empty. A value
  // holding a control byte other than tab (a line break would inject header
  // fields) makes every request fail before anything is sent.
  std::string userAgent;
  // A transfer that receives no byte for this long while it waits for the
  // network fails with "no data received for <duration>". Time the caller
  // spends between reads of a body does not count.
  std::chrono::milliseconds stallTimeout{60000};
  // Extra trusted root certificates (PEM) on top of nothing: when set, these
  // replace the system's roots. For tests with their own CA only; the tool
  // never sets it. Also used for an https proxy.
  std::string caFile;
  // The trusted roots to check servers against, read once and shared by
  // every client given the same store (the clients of a run): without
  // one, each client reads the system's roots (or caFile) anew. When set,
  // caFile only applies to an https proxy, through which the store is not
  // used. A store that cannot be read fails every https request with its
  // error (see TrustStore::Install); verification is never skipped.
  std::shared_ptr<TrustStore> trust;
  // For tests: proxy variables (HTTP_PROXY, NO_PROXY, REQUEST_METHOD...)
  // read from this map instead of the process environment.
  std::optional<std::map<std::string, std::string>> environment;
  // Ends the client's work from outside (the run is ending): once a stop is
  // requested, a Get in progress, or any later one, and every read of a
  // body in progress or later fail within moments, even while waiting on a
  // silent server, with an error for which Is(ErrCanceled) holds (a Get's
  // reads `Get "<url>": canceled`). The connection in use is closed.
  std::stop_token stop;
  // Extra header fields for every request, in this order (name, value). A
  // field the client sets itself (User-Agent, Range, Accept-Encoding,
  // Referer) is replaced by one of the same name; an empty value sends no
  // such field at all. Authorization, Cookie and Host go only to the
  // scheme, host and port of `site`: every request elsewhere, redirected
  // or not, goes without them (they are that site's credentials). A name
  // that is not a token or a value with a control byte other than tab makes
  // every request fail before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The URL of the site the user named (the run's playlist), whose
  // credentials Authorization, Cookie and Host of `headers` are. Empty:
  // each chain's own first URL, the one a Get was given. A site that does
  // not parse has no request that they go with.
  std::string site;
  // The cookies of a Netscape-format cookie file (see CookieJar), one store
  // for all the clients given the same jar (the clients of a run): each
  // cookie goes with the requests its domain, path and secure flag allow,
  // and cookies that servers set are sent back by every one of them (never
  // written to the file). Null for none.
  std::shared_ptr<CookieJar> cookies;
  // The cap on the body bytes per second that every client given the
  // same limit (the clients of a run) receives together: a transfer
  // stops reading from its connection while the cap holds it back, and
  // its connections ask for small receive buffers (RateLimit). Null for
  // no cap.
  std::shared_ptr<RateLimit> rate;
};

// A header field given as "Name: value": the name a token (RFC 9110), white
// space around the value dropped, no control byte in it but tab. Errors:
// "want \"Name: value\"", "invalid header name \"<name>\"", "control byte in
// header value".
[[nodiscard]] std::expected<std::pair<std::string, std::string>, Error> ParseHeaderField(
    std::string_view text);

// "libcurl <version>": the HTTP library the process runs with, and what
// it speaks TLS and HTTP/2 with where that is not OpenSSL
// ("libcurl 7.88.1 (Schannel, nghttp2/1.52.0)": CurlBackends).
std::string HttpLibraryVersion();

// The most of a redirect's body that is read (and dropped) to keep its
// connection for the next request; a longer one closes it.
inline constexpr size_t kMaxRedirectDrain = 64 * 1024;

// An HTTP(S) client with a connection pool of its own. It sends GET
// requests only, with the User-Agent of its options, follows up to 9
// redirects itself, speaks http and https only (HTTP/2 when a TLS server
// offers it), asks for gzip and decodes it (a body in any other coding,
// named or not, comes as it was sent), takes its proxy from the
// environment (ProxyConfig) and validates TLS certificates against the
// system's roots (or those of its options). One request at a time, from
// one thread at a time; a stop on the token of its options may be
// requested from any thread.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends GET `url` and returns the final response once its header has
  // arrived; the status is not judged. Errors read `Get "<url>": <cause>`
  // with the URL being requested (the last Location as received when the
  // redirect limit is hit), or `parse "<url>": <cause>` when `url` does not
  // parse; passwords are shown as "***". After an error nothing is left
  // open.
  // With `range`, every request of the chain asks for those bytes alone
  // ("Range: bytes=o-e") and for no content coding, since a slice of a
  // compressed representation cannot be decoded on its own. Whether the
  // server honoured the range (206 and its Content-Range) is the caller's
  // to judge.
  // With `whole` (a playlist, a key), a Range field given in the options'
  // headers is left out: it is meant for segments, and a part of a
  // playlist would be taken for the whole.
  std::expected<Response, Error> Get(const std::string& url,
                                     std::optional<ByteSpan> range = std::nullopt,
                                     bool whole = false);

  // The trusted roots of its options (null for none), for further clients
  // of the same run to share.
  const std::shared_ptr<TrustStore>& trust() const;

  // For a transfer driven elsewhere (a TransferGroup's member), the
  // requests Get would send, with the same fields, credentials and proxy,
  // and the options of the client's transfers; redirects are the caller's
  // to follow. ChainStart parses the URL a chain begins at (errors as
  // Get's before anything is sent); HopRequest is the request for `url`
  // (`shown` as errors name it) in the chain that began at `first`, with
  // `referer`: `first` itself and "" for the chain's first request.
  std::expected<Url, Error> ChainStart(const std::string& url) const;
  std::expected<TransferRequest, Error> HopRequest(const Url& first, const Url& url,
                                                   const std::string& shown,
                                                   const std::string& referer);
  TransferOptions transferOptions() const;

 private:
  friend class Body;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A client with a pool of its own, for one segment worker.
std::unique_ptr<Client> newWorkerClient(const ClientOptions& options);

}  // namespace hlsfetch
