#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "proxy.h"
#include "quote.h"
#include "url.h"

namespace hlsfetch {

namespace {

using Clock = std::chrono::steady_clock;

// Covers name resolution, TCP connect and the TLS handshake together: curl
// has no separate limit for the handshake.
constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kHappyEyeballsMs = 300;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxIdleConnections = 100;
constexpr long kReceiveBufferSize = 256 * 1024;
// The first request and up to 9 redirected ones.
constexpr int kMaxRequests = 10;
// A redirect's body up to this size is read and dropped so that its
// connection can serve the next request; a larger one closes it.
constexpr size_t kMaxRedirectDrain = 64 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The one place where curl's codes become errors: the transfer's own
// message when curl left one, otherwise the code's generic text.
Error curlError(CURLcode code, const char* errbuf = nullptr,
                CURLMcode multiCode = CURLM_OK) {
  if (multiCode != CURLM_OK) return Error::New(curl_multi_strerror(multiCode));
  std::string text = errbuf != nullptr ? errbuf : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  if (text.empty()) text = curl_easy_strerror(code);
  return Error::New(std::move(text));
}

struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Runs on the thread that requests the stop: wakes a curl_multi_poll in
// progress (or makes the next one return at once) so that the waiting
// thread sees the request without waiting for the network.
struct WakeMulti {
  CURLM* multi;
  void operator()() const { curl_multi_wakeup(multi); }
};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header value may hold any byte but control bytes other than tab: a line
// break would end the header early and let the value inject fields.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::string formatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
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

// What curl is asked to fetch: no user information (credentials are set
// apart), no fragment (never sent).
std::string curlUrl(const Url& u) {
  std::string s = u.scheme + "://" + u.host;
  if (!u.port.empty()) s += ":" + u.port;
  s += u.path.empty() ? "/" : escapeForRequest(u.path, false);
  if (u.hasQuery) s += "?" + escapeForRequest(u.query, true);
  return s;
}

std::string refererFor(const Url& u) {
  Url r = u;
  r.hasFragment = false;
  r.fragment.clear();
  return r.StringWithoutUserinfo();
}

const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

// What a body needs to reach its transfer; the id tells a stale body from
// the current one.
struct Body::Transfer {
  Client::Impl* impl;
  uint64_t id;
};

struct Client::Impl {
  explicit Impl(ClientOptions options);
  ~Impl();

  std::expected<Response, Error> Get(const std::string& url,
                                     std::optional<ByteSpan> range);

  ReadResult Read(uint64_t body, std::span<uint8_t> p);
  Error WriteTo(uint64_t body, Sink& sink);
  void Close(uint64_t body);

 private:
  // What the write callback does with the body's bytes.
  enum class Mode {
    kBuffer,      // Read: into the caller's buffer, the rest kept in pending_
    kSink,        // WriteTo: straight to sink_
    kDrain,       // a redirect's body: dropped, up to kMaxRedirectDrain
    kDiscardAll,  // an abandoned transfer: dropped
  };

  static size_t writeCallback(char* data, size_t size, size_t n, void* self);
  static size_t headerCallback(char* data, size_t size, size_t n, void* self);
  size_t onWrite(const uint8_t* data, size_t len);
  size_t onHeader(std::string_view line);

  void start(const Url& url, const std::string& referer,
             const std::optional<Proxy>& proxy);
  // Runs the transfer until `ready()` holds or it ends (done_). Fails when
  // no byte arrives for the stall limit, or on a multi handle error.
  template <typename Ready>
  Error drive(Ready ready);
  void collectDone();
  // Stops the transfer where it is; for HTTP/1.1 its connection is closed.
  void abort();
  // Ends the transfer for a requested stop: every later read fails with
  // ErrCanceled.
  void cancel();
  void resume();
  void drainRedirect();
  // The error that ended the transfer, or none after a complete one.
  Error endError() const;
  std::string header(std::string_view name) const;
  Response makeResponse();

  ClientOptions options_;
  std::optional<ProxyConfig> ownProxyConfig_;
  const ProxyConfig* proxyConfig_;
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  // Made after multi_ and gone before it: a wakeup never meets a freed handle.
  std::optional<std::stop_callback<WakeMulti>> wakeOnStop_;
  std::unique_ptr<curl_slist, SlistFree> requestHeaders_;
  std::unique_ptr<curl_slist, SlistFree> proxyHeaders_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // The current transfer.
  std::string range_;  // "first-last" of a ranged request, else empty
  Mode mode_ = Mode::kBuffer;
  bool attached_ = false;  // easy_ is in multi_
  bool done_ = false;
  Error transferErr_;  // why it ended, when it failed
  Clock::time_point lastData_;
  long status_ = 0;
  std::string proto_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool headerDone_ = false;
  // Bytes handed over by curl and not yet read; while some remain, further
  // data is left with curl (paused), so at most one network buffer waits.
  std::vector<uint8_t> pending_;
  size_t pendingPos_ = 0;
  bool paused_ = false;
  std::span<uint8_t> target_;  // the buffer of the Read in progress
  size_t targetFilled_ = 0;
  Sink* sink_ = nullptr;
  Error sinkErr_;
  size_t drained_ = 0;
  // The open body, if any: bodies carry the id they were made with.
  uint64_t bodyId_ = 0;
  bool bodyOpen_ = false;
};

Client::Impl::Impl(ClientOptions options) : options_(std::move(options)) {
  globalInit();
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

  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) std::abort();  // out of memory at start-up
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  wakeOnStop_.emplace(options_.stop, WakeMulti{multi_.get()});

  // The only fields besides the ones curl derives from the request: curl's
  // default "Accept: */*" goes, and so does its Proxy-Connection field.
  requestHeaders_.reset(curl_slist_append(nullptr, "Accept:"));
  proxyHeaders_.reset(curl_slist_append(nullptr, "Proxy-Connection:"));

  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::writeCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::headerCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed by Get itself, so that every hop is checked
  // and built the same way.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kHappyEyeballsMs);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, requestHeaders_.get());
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, proxyHeaders_.get());
  curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The proxy is chosen per request by ProxyConfig; an empty exception
  // list keeps curl from reading no_proxy from the environment itself.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  }
}

Client::Impl::~Impl() {
  // Waits for a wakeup running on another thread to finish.
  wakeOnStop_.reset();
  abort();
  // The easy handle goes before the multi handle that caches its
  // connections (member order would do the reverse).
  easy_.reset();
  multi_.reset();
}

size_t Client::Impl::writeCallback(char* data, size_t size, size_t n, void* self) {
  return static_cast<Impl*>(self)->onWrite(reinterpret_cast<const uint8_t*>(data),
                                           size * n);
}

size_t Client::Impl::headerCallback(char* data, size_t size, size_t n, void* self) {
  return static_cast<Impl*>(self)->onHeader(std::string_view(data, size * n));
}

size_t Client::Impl::onWrite(const uint8_t* data, size_t len) {
  lastData_ = Clock::now();
  switch (mode_) {
    case Mode::kDiscardAll:
      return len;
    case Mode::kDrain:
      drained_ += len;
      return drained_ > kMaxRedirectDrain ? CURL_WRITEFUNC_ERROR : len;
    case Mode::kSink: {
      WriteResult w = sink_->Write(std::span<const uint8_t>(data, len));
      if (w.err) {
        sinkErr_ = w.err;
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    case Mode::kBuffer:
      break;
  }
  if (pendingPos_ < pending_.size()) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t direct = std::min(len, target_.size() - targetFilled_);
  if (direct > 0) {
    std::memcpy(target_.data() + targetFilled_, data, direct);
    targetFilled_ += direct;
  }
  pending_.assign(data + direct, data + len);
  pendingPos_ = 0;
  return len;
}

size_t Client::Impl::onHeader(std::string_view raw) {
  lastData_ = Clock::now();
  if (headerDone_) return raw.size();  // trailers
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx, or the first one).
    size_t sp = line.find(' ');
    proto_ = line.substr(0, sp);
    status_ = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && std::isdigit(
                                  static_cast<unsigned char>(line[i])) != 0;
           ++i) {
        status_ = status_ * 10 + (line[i] - '0');
      }
    }
    headers_.clear();
  } else if (line.empty()) {
    if (status_ >= 100 && status_ < 200) {
      status_ = 0;
      headers_.clear();
    } else if (status_ != 0) {
      headerDone_ = true;
    }
  } else if ((line[0] == ' ' || line[0] == '\t') && !headers_.empty()) {
    headers_.back().second += " ";
    headers_.back().second += trimSpace(line);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers_.emplace_back(std::string(line.substr(0, colon)),
                          std::string(trimSpace(line.substr(colon + 1))));
  }
  return raw.size();
}

void Client::Impl::start(const Url& url, const std::string& referer,
                         const std::optional<Proxy>& proxy) {
  mode_ = Mode::kBuffer;
  done_ = false;
  transferErr_ = Error();
  status_ = 0;
  proto_.clear();
  headers_.clear();
  headerDone_ = false;
  pending_.clear();
  pendingPos_ = 0;
  paused_ = false;
  target_ = {};
  targetFilled_ = 0;
  sink_ = nullptr;
  sinkErr_ = Error();
  drained_ = 0;
  errbuf_[0] = '\0';

  CURL* e = easy_.get();
  std::string target = curlUrl(url);
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, orNull(options_.userAgent));
  curl_easy_setopt(e, CURLOPT_REFERER, orNull(referer));
  curl_easy_setopt(e, CURLOPT_RANGE, orNull(range_));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, range_.empty() ? "gzip" : "identity");
  if (url.hasUserinfo) {
    size_t colon = url.userinfo.find(':');
    std::string user = PercentDecode(std::string_view(url.userinfo).substr(0, colon));
    std::string password =
        colon == std::string::npos
            ? std::string()
            : PercentDecode(std::string_view(url.userinfo).substr(colon + 1));
    curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(e, CURLOPT_PASSWORD, nullptr);
  }
  if (proxy) {
    // socks5h: the proxy resolves the name, as an http proxy does.
    std::string scheme = proxy->scheme == "socks5" ? "socks5h" : proxy->scheme;
    std::string proxyUrl = scheme + "://" + proxy->host + ":" + proxy->port;
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.c_str());
    bool httpProxy = proxy->scheme == "http" || proxy->scheme == "https";
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL,
                     httpProxy && url.scheme == "https" ? 1L : 0L);
    if (proxy->hasCredentials) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->username.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, nullptr);
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, nullptr);
    }
  } else {
    // Always explicit: with no value curl would consult the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 0L);
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, nullptr);
  }

  lastData_ = Clock::now();
  CURLMcode mc = curl_multi_add_handle(multi_.get(), e);
  if (mc != CURLM_OK) {
    done_ = true;
    transferErr_ = curlError(CURLE_OK, nullptr, mc);
    return;
  }
  attached_ = true;
}

template <typename Ready>
Error Client::Impl::drive(Ready ready) {
  // Only time spent waiting for the network counts toward the stall limit,
  // not the time the caller took since the last read.
  lastData_ = Clock::now();
  const auto stall = options_.stallTimeout;
  for (;;) {
    if (options_.stop.stop_requested()) return ErrCanceled;
    if (ready() || done_) return Error();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    if (mc != CURLM_OK) return curlError(CURLE_OK, nullptr, mc);
    collectDone();
    if (ready() || done_) return Error();
    auto idle = Clock::now() - lastData_;
    if (idle >= stall) {
      return Error::New("no data received for " + formatDuration(stall));
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(stall - idle);
    mc = curl_multi_poll(multi_.get(), nullptr, 0,
                         static_cast<int>(std::max<int64_t>(left.count(), 1)), nullptr);
    if (mc != CURLM_OK) return curlError(CURLE_OK, nullptr, mc);
  }
}

void Client::Impl::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_.get()) continue;
    CURLcode result = msg->data.result;
    done_ = true;
    if (result != CURLE_OK) transferErr_ = curlError(result, errbuf_);
    // A finished transfer has already handed its connection back to the
    // pool; removing the handle frees it for the next request.
    curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
    paused_ = false;
  }
}

void Client::Impl::abort() {
  if (attached_) {
    if (paused_) {
      // Let curl hand over (to nobody) what it held back, so nothing of
      // this transfer is left in the handle for the next one.
      mode_ = Mode::kDiscardAll;
      paused_ = false;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
  }
  mode_ = Mode::kBuffer;
  pending_.clear();
  pendingPos_ = 0;
}

void Client::Impl::cancel() {
  if (transferErr_.Is(ErrCanceled)) return;
  abort();
  done_ = true;
  sinkErr_ = Error();
  transferErr_ = ErrCanceled;
}

void Client::Impl::resume() {
  if (!paused_) return;
  paused_ = false;
  // May call onWrite right away with the data curl held back.
  curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
}

Error Client::Impl::endError() const {
  if (sinkErr_) return sinkErr_;
  return transferErr_;
}

std::string Client::Impl::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

void Client::Impl::drainRedirect() {
  std::string length = header("Content-Length");
  size_t announced = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
  if (ec == std::errc() && end == length.data() + length.size() &&
      announced > kMaxRedirectDrain) {
    abort();
    return;
  }
  mode_ = Mode::kDrain;
  drained_ = pending_.size() - pendingPos_;
  pending_.clear();
  pendingPos_ = 0;
  resume();
  Error err = drive([this] { return drained_ > kMaxRedirectDrain; });
  if (err || !done_) abort();
  mode_ = Mode::kBuffer;
}

Response Client::Impl::makeResponse() {
  Response r;
  r.status = status_;
  r.proto = proto_;
  // curl decodes the content codings it knows (gzip being the one asked
  // for); the caller then must not see the coded length or coding.
  std::string coding(trimSpace(header("Content-Encoding")));
  bool decoded = !coding.empty() && !equalFold(coding, "identity");
  for (auto& [k, v] : headers_) {
    if (decoded && (equalFold(k, "Content-Encoding") || equalFold(k, "Content-Length"))) {
      continue;
    }
    r.headers.emplace_back(k, v);
  }
  r.body.reset(new Body(std::make_unique<Body::Transfer>(Body::Transfer{this, ++bodyId_})));
  bodyOpen_ = true;
  return r;
}

std::expected<Response, Error> Client::Impl::Get(const std::string& rawUrl,
                                                 std::optional<ByteSpan> range) {
  // One body at a time: a body still open from an earlier request ends here.
  if (bodyOpen_) Close(bodyId_);
  range_.clear();
  if (range) {
    // Unsigned: offset and length are each below 2^63, so the last byte's
    // number cannot overflow.
    uint64_t first = static_cast<uint64_t>(range->offset);
    range_ = std::to_string(first) + "-" +
             std::to_string(first + static_cast<uint64_t>(range->length) - 1);
  }

  auto parsed = ParseUrl(rawUrl);
  if (!parsed) {
    return std::unexpected(Error::Wrap("parse " + Quote(RedactUrl(rawUrl)), parsed.error()));
  }
  auto fail = [](const std::string& shown, const Error& cause) {
    return std::unexpected(Error::Wrap("Get " + Quote(RedactUrl(shown)), cause));
  };

  Url url = std::move(*parsed);
  std::string shown = rawUrl;  // the URL as errors show it
  std::string referer;
  for (int request = 1;; ++request) {
    if (url.scheme != "http" && url.scheme != "https") {
      return fail(shown, Error::New("unsupported protocol scheme " + Quote(url.scheme)));
    }
    if (!url.hasAuthority || url.host.empty()) {
      return fail(shown, Error::New("no host in request URL"));
    }
    if (options_.stop.stop_requested()) return fail(shown, ErrCanceled);
    if (!validHeaderValue(options_.userAgent)) {
      return fail(shown,
                  Error::New("invalid header field value for " + Quote("User-Agent")));
    }
    auto proxy = proxyConfig_->ProxyFor(url);
    if (!proxy) return fail(shown, proxy.error());

    start(url, referer, *proxy);
    Error err = drive([this] { return headerDone_; });
    if (err || !headerDone_) {
      if (!err) {
        err = transferErr_ ? transferErr_ : Error::New("connection closed before a response");
      }
      abort();
      return fail(shown, err);
    }
    if (!isRedirect(status_)) return makeResponse();

    std::string location = header("Location");
    if (location.empty()) {
      if (status_ == 307 || status_ == 308) return makeResponse();
      abort();
      return fail(shown,
                  Error::New(std::to_string(status_) + " response missing Location header"));
    }
    if (request == kMaxRequests) {
      abort();
      return fail(location, Error::New("stopped after 10 redirects"));
    }
    auto next = ParseUrl(location);
    if (!next) {
      abort();
      return fail(shown, Error::Wrap("failed to parse Location header " +
                                         Quote(RedactUrl(location)),
                                     next.error()));
    }
    drainRedirect();
    Url resolved = ResolveReference(url, *next);
    // No Referer from a secure page to an insecure one: it would leak the
    // https URL in clear text.
    referer = url.scheme == "https" && resolved.scheme == "http" ? "" : refererFor(url);
    url = std::move(resolved);
    shown = url.String();
  }
}

ReadResult Client::Impl::Read(uint64_t body, std::span<uint8_t> p) {
  if (body != bodyId_ || !bodyOpen_) {
    return ReadResult{0, false, Error::New("read on a closed response body")};
  }
  if (options_.stop.stop_requested()) cancel();
  if (p.empty()) return ReadResult{};
  if (pendingPos_ == pending_.size() && !done_) {
    target_ = p;
    targetFilled_ = 0;
    Error err = drive([this] { return targetFilled_ > 0 || pendingPos_ < pending_.size(); });
    size_t n = targetFilled_;
    target_ = {};
    targetFilled_ = 0;
    if (n > 0) return ReadResult{n, false, Error()};
    if (err) {
      abort();
      done_ = true;
      transferErr_ = err;
    }
  }
  if (pendingPos_ < pending_.size()) {
    size_t n = std::min(p.size(), pending_.size() - pendingPos_);
    std::memcpy(p.data(), pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    if (pendingPos_ == pending_.size()) {
      pending_.clear();
      pendingPos_ = 0;
      resume();
    }
    return ReadResult{n, false, Error()};
  }
  if (Error err = endError()) return ReadResult{0, false, err};
  return ReadResult{0, true, Error()};
}

Error Client::Impl::WriteTo(uint64_t body, Sink& sink) {
  if (body != bodyId_ || !bodyOpen_) return Error::New("read on a closed response body");
  if (options_.stop.stop_requested()) cancel();
  if (pendingPos_ < pending_.size()) {
    WriteResult w = sink.Write(std::span<const uint8_t>(pending_.data() + pendingPos_,
                                                        pending_.size() - pendingPos_));
    pending_.clear();
    pendingPos_ = 0;
    if (w.err) {
      abort();
      done_ = true;
      sinkErr_ = w.err;
      return w.err;
    }
  }
  if (!done_) {
    mode_ = Mode::kSink;
    sink_ = &sink;
    resume();
    Error err = drive([this] { return static_cast<bool>(sinkErr_); });
    sink_ = nullptr;
    if (err || sinkErr_ || !done_) {
      // The sink's error, a stall, or curl stopped short: end the transfer.
      abort();
      done_ = true;
      if (err && !sinkErr_) transferErr_ = err;
    }
    mode_ = Mode::kBuffer;
  }
  return endError();
}

void Client::Impl::Close(uint64_t body) {
  if (body != bodyId_ || !bodyOpen_) return;
  bodyOpen_ = false;
  if (!done_) abort();
  done_ = true;
  pending_.clear();
  pendingPos_ = 0;
}

// Body

Body::Body(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

Body::~Body() { Close(); }

ReadResult Body::Read(std::span<uint8_t> p) { return t_->impl->Read(t_->id, p); }

Error Body::WriteTo(Sink& sink) { return t_->impl->WriteTo(t_->id, sink); }

void Body::Close() { t_->impl->Close(t_->id); }

// Response

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// Client

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

std::expected<Response, Error> Client::Get(const std::string& url,
                                           std::optional<ByteSpan> range) {
  return impl_->Get(url, range);
}

std::unique_ptr<Client> newWorkerClient(const ClientOptions& options) {
  return std::make_unique<Client>(options);
}

}  // namespace hlsfetch
