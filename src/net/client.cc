
#include "net/client.h"

#include <algorithm>
#include <cctype>

#include "base/quote.h"
#include "base/url.h"
#include "net/head.h"
#include "net/proxy.h"
#include "net/redirect.h"
#include "net/retry.h"
#include "net/transfer.h"

namespace hlsfetch {

namespace {

// A header value may hold any byte but control bytes other than tab: a line
// break would end the header early and let the value inject fields.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// A field name is a token: letters, digits and a few marks, nothing else.
bool validHeaderName(std::string_view n) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u) != 0) || kMarks.find(c) != std::string_view::npos;
  });
}

// Escapes what cannot stand in a request line as it is (spaces, quotes,
// non-ASCII bytes...); valid escapes and reserved characters stay.
std::string escapeForRequest(std::string_view s, bool query) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 && u < 0x80) {
      out += c;
    } else if (kKeep.find(c) != std::string_view::npos || (query && c == '?')) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

// What goes out for `u`: no user information in the URL (credentials are
// set apart), no fragment (never sent).
TransferRequest requestFor(const Url& u, const std::string& userAgent,
                           const std::string& referer, const std::string& range,
                           HeaderFields headers, const std::optional<Proxy>& proxy) {
  TransferRequest r;
  r.url = u.scheme + "://" + u.host;
  if (!u.port.empty()) {
    r.url += ':';
    r.url += u.port;
  }
  r.url += u.path.empty() ? "/" : escapeForRequest(u.path, false);
  if (u.hasQuery) {
    r.url += '?';
    r.url += escapeForRequest(u.query, true);
  }
  r.userAgent = userAgent;
  r.referer = referer;
  r.range = range;
  r.headers = std::move(headers);
  if (auto credentials = CredentialsOf(u)) {
    r.hasCredentials = true;
    r.username = std::move(credentials->username);
    r.password = std::move(credentials->password);
  }
  r.proxy = proxy;
  return r;
}

TransferOptions transferOptions(const ClientOptions& o) {
  TransferOptions t;
  t.stallTimeout = o.stallTimeout;
  t.caFile = o.caFile;
  t.trust = o.trust;
  t.stop = o.stop;
  t.cookies = o.cookies;
  t.rate = o.rate;
  return t;
}

}  // namespace

std::expected<std::pair<std::string, std::string>, Error> ParseHeaderField(
    std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(Error::New("want " + Quote("Name: value")));
  }
  std::string_view name = text.substr(0, colon);
  if (!validHeaderName(name)) {
    return std::unexpected(Error::New("invalid header name " + Quote(name)));
  }
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!validHeaderValue(value)) return std::unexpected(Error::New("control byte in header value"));
  return std::pair{std::string(name), std::string(value)};
}

std::string HttpLibraryVersion() {
  const std::string backends = CurlBackends();
  return "libcurl " + CurlVersion() + (backends.empty() ? "" : " (" + backends + ")");
}

// What a body needs to reach its transfer; the id tells a stale body from
// the current one.
struct Body::Link {
  Client::Impl* impl;
  uint64_t id;
};

struct Client::Impl {
  explicit Impl(ClientOptions options);

  std::expected<Response, Error> Get(const std::string& url,
                                     std::optional<ByteSpan> range, bool whole);

  ReadResult Read(uint64_t body, std::span<uint8_t> p);
  Error WriteTo(uint64_t body, Sink& sink);
  void Close(uint64_t body);
  const std::shared_ptr<TrustStore>& trust() const { return options_.trust; }
  const ClientOptions& options() const { return options_; }
  // The URL a chain of requests begins at, parsed, with the checks of the
  // client's options that fail every request.
  std::expected<Url, Error> chainStart(const std::string& rawUrl) const;
  // The request of a chain that began at `first`, for `url` (`shown` as
  // errors name it), with the checks every request passes before it goes.
  std::expected<TransferRequest, Error> hopRequest(const Url& first, const Url& url,
                                                   const std::string& shown,
                                                   const std::string& referer,
                                                   const std::string& byteRange, bool whole);

 private:
  bool isOpen(uint64_t body) const { return body == bodyId_ && bodyOpen_; }
  Response makeResponse();

  ClientOptions options_;
  // Why the header fields of the options cannot be sent, judged once: it
  // fails every request.
  Error headersErr_;
  // options_.site parsed, when it parses.
  std::optional<Url> site_;
  std::optional<ProxyConfig> ownProxyConfig_;
  const ProxyConfig* proxyConfig_;
  Transfer transfer_;
  // The open body, if any: bodies carry the id they were made with.
  uint64_t bodyId_ = 0;
  bool bodyOpen_ = false;
};

Client::Impl::Impl(ClientOptions options)
    : options_(std::move(options)), transfer_(hlsfetch::transferOptions(options_)) {
  for (const auto& [name, value] : options_.headers) {
    if (!validHeaderName(name)) {
      headersErr_ = Error::New("invalid header field name " + Quote(name));
    } else if (!validHeaderValue(value)) {
      headersErr_ = Error::New("invalid header field value for " + Quote(name));
    }
    if (headersErr_) break;
  }
  if (!options_.site.empty()) {
    if (auto site = ParseUrl(options_.site)) site_ = std::move(*site);
  }
  if (options_.environment) {
    const auto& env = *options_.environment;
    ownProxyConfig_ = ProxyConfig::FromLookup([&env](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    });
    proxyConfig_ = &*ownProxyConfig_;
  } else {
    proxyConfig_ = &ProxyConfig::FromEnvironment();
  }
}

Response Client::Impl::makeResponse() {
  const ResponseHead& head = transfer_.head();
  Response r;
  r.status = head.status();
  r.proto = head.proto();
  for (const auto& [k, v] : head.fields()) {
    // A decoded body has neither its coded length nor its coding.
    if (transfer_.decoded() &&
        (EqualFold(k, "Content-Encoding") || EqualFold(k, "Content-Length"))) {
      continue;
    }
    r.headers.emplace_back(k, v);
  }
  r.body.reset(new Body(std::make_unique<Body::Link>(Body::Link{this, ++bodyId_})));
  bodyOpen_ = true;
  return r;
}

std::expected<Response, Error> Client::Impl::Get(const std::string& rawUrl,
                                                 std::optional<ByteSpan> range, bool whole) {
  // One body at a time: a body still open from an earlier request ends here.
  if (bodyOpen_) Close(bodyId_);
  std::string byteRange;
  if (range) {
    // Unsigned: offset and length are each below 2^63, so the last byte's
    // number cannot overflow.
    uint64_t first = static_cast<uint64_t>(range->offset);
    byteRange = std::to_string(first) + "-" +
                std::to_string(first + static_cast<uint64_t>(range->length) - 1);
  }

  auto parsed = chainStart(rawUrl);
  if (!parsed) return std::unexpected(parsed.error());
  Url url = std::move(*parsed);
  const Url first = url;
  std::string shown = rawUrl;  // the URL as errors show it
  std::string referer;
  for (int request = 1;; ++request) {
    auto next = hopRequest(first, url, shown, referer, byteRange, whole);
    if (!next) return std::unexpected(next.error());
    if (Error err = transfer_.Start(*next)) return std::unexpected(RequestError(shown, err));
    const ResponseHead& head = transfer_.head();
    auto hop = FollowRedirect(url, shown, head.status(), FieldValue(head.fields(), "Location"),
                              request);
    if (!hop) {
      transfer_.Close();
      return std::unexpected(hop.error());
    }
    if (!*hop) {
      Response r = makeResponse();
      // The first URL as given, so that a URL without a redirect stays the
      // very text the caller resolves against and shows.
      r.url = request == 1 ? rawUrl : url.String();
      return r;
    }
    transfer_.Drain(kMaxRedirectDrain);
    url = std::move((*hop)->url);
    shown = std::move((*hop)->shown);
    referer = std::move((*hop)->referer);
  }
}

std::expected<TransferRequest, Error> Client::Impl::hopRequest(
    const Url& first, const Url& url, const std::string& shown, const std::string& referer,
    const std::string& byteRange, bool whole) {
  auto fail = [&](const Error& cause) { return std::unexpected(RequestError(shown, cause)); };
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(Error::WithCause("unsupported protocol scheme " + Quote(url.scheme), ErrIncurable));
  }
  if (!url.hasAuthority || url.host.empty()) return fail(Error::New("no host in request URL"));
  if (options_.stop.stop_requested()) return fail(ErrCanceled);
  if (!validHeaderValue(options_.userAgent)) {
    return fail(Error::New("invalid header field value for " + Quote("User-Agent")));
  }
  auto proxy = proxyConfig_->ProxyFor(url);
  if (!proxy) return fail(proxy.error());
  // The one place that decides which requests carry the site's
  // credentials: the blocking path and the fetch loop's hops all pass here.
  HeaderFields fields = options_.site.empty()
                            ? HeadersForRequest(options_.headers, first, url)
                            : HeadersForRequest(options_.headers, site_, url);
  if (whole) {
    std::erase_if(fields, [](const auto& field) { return EqualFold(field.first, "Range"); });
  }
  return requestFor(url, options_.userAgent, referer, byteRange, std::move(fields), *proxy);
}

std::expected<Url, Error> Client::Impl::chainStart(const std::string& rawUrl) const {
  auto parsed = ParseUrl(rawUrl);
  if (!parsed) {
    return std::unexpected(Error::Wrap("parse " + Quote(RedactUrl(rawUrl)), parsed.error()));
  }
  if (headersErr_) return std::unexpected(RequestError(rawUrl, headersErr_));
  return parsed;
}


ReadResult Client::Impl::Read(uint64_t body, std::span<uint8_t> p) {
  if (!isOpen(body)) return ReadResult{0, false, Error::New("read on a closed response body")};
  return transfer_.Read(p);
}

Error Client::Impl::WriteTo(uint64_t body, Sink& sink) {
  if (!isOpen(body)) return Error::New("read on a closed response body");
  return transfer_.WriteTo(sink);
}

void Client::Impl::Close(uint64_t body) {
  if (!isOpen(body)) return;
  bodyOpen_ = false;
  transfer_.Close();
}

// Body

Body::Body(std::unique_ptr<Link> link) : link_(std::move(link)) {}

Body::~Body() { Close(); }

ReadResult Body::Read(std::span<uint8_t> p) { return link_->impl->Read(link_->id, p); }

Error Body::WriteTo(Sink& sink) { return link_->impl->WriteTo(link_->id, sink); }

void Body::Close() { link_->impl->Close(link_->id); }

// Response

std::string Response::Header(std::string_view name) const {
  return FieldValue(headers, name);
}

// Client

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

std::expected<Response, Error> Client::Get(const std::string& url,
                                           std::optional<ByteSpan> range,
                                           bool whole) {
  return impl_->Get(url, range, whole);
}

const std::shared_ptr<TrustStore>& Client::trust() const { return impl_->trust(); }

std::expected<Url, Error> Client::ChainStart(const std::string& url) const {
  return impl_->chainStart(url);
}

std::expected<TransferRequest, Error> Client::HopRequest(const Url& first, const Url& url,
                                                        const std::string& shown,
                                                        const std::string& referer) {
  return impl_->hopRequest(first, url, shown, referer, "", false);
}

TransferOptions Client::transferOptions() const {
  return hlsfetch::transferOptions(impl_->options());
}

std::unique_ptr<Client> newWorkerClient(const ClientOptions& options) {
  return std::make_unique<Client>(options);
}

}  // namespace hlsfetch
