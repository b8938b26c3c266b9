
#include "net/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/socket.h"
#include "net/cookies.h"
#include "net/gzip.h"
#include "net/rate_limit.h"
#include "net/retry.h"
#include "net/trust.h"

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
// Decoded bytes on their way to a sink pass through a buffer of this size.
constexpr size_t kInflateChunk = 64 * 1024;
// The smallest read buffer curl takes.
constexpr size_t kMinReceiveBuffer = 1024;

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
  // A certificate or a host name that did not verify does so on every
  // attempt. curl's words for a chain it could not verify (a name that
  // does not match has others) start so; such a chain is most often a
  // private CA's, which -cacert makes trusted.
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    if (text.starts_with("SSL certificate problem")) {
      text += " (use -cacert FILE to trust a private CA)";
    }
    return Error::WithCause(std::move(text), ErrIncurable);
  }
  return Error::New(std::move(text));
}

struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// A multi handle as every transfer's is set up: its pool of idle
// connections bounded.
std::unique_ptr<CURLM, MultiCleanup> newMulti() {
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi) std::abort();  // out of memory at start-up
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  return multi;
}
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

std::string formatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// The callback that installs shared roots hands over an SSL_CTX: only with
// OpenSSL under curl.
bool curlUsesOpenssl() {
  const char* tls = curl_version_info(CURLVERSION_NOW)->ssl_version;
  return tls != nullptr && std::string_view(tls).starts_with("OpenSSL/");
}

}  // namespace

struct Transfer::Impl {
  // With `shared`, a member of a group: its multi handle drives the
  // transfer, and the group delivers its end (finished).
  Impl(TransferOptions options, CURLM* shared);
  ~Impl();

  Error Start(const TransferRequest& request);
  ReadResult Read(std::span<uint8_t> p);
  Error WriteTo(Sink& sink);
  void Drain(size_t limit);
  void Close();

  // What the write callback does with the body's bytes.
  enum class Mode {
    kBuffer,      // Read: into the caller's buffer, the rest kept in pending_
    kSink,        // WriteTo: straight to sink_ (through the decoder for gzip)
    kDrain,       // a redirect's body: dropped, up to drainLimit_
    kDiscardAll,  // an abandoned transfer: dropped
  };

  static size_t writeCallback(char* data, size_t size, size_t n, void* self);
  static size_t headerCallback(char* data, size_t size, size_t n, void* self);
  static CURLcode sslCtxCallback(CURL* easy, void* sslCtx, void* self);
  static int sockoptCallback(void* self, curl_socket_t fd, curlsocktype purpose);
  size_t onWrite(const uint8_t* data, size_t len);
  size_t onHeader(std::string_view line);

  void begin(const TransferRequest& request);
  // begin's steps: the state of the last request cleared, the request's
  // header fields and its proxy set on the handle.
  void resetForRequest();
  // Verification always on; the roots: a -cacert file, the run's shared
  // store or curl's own.
  void setTrust();
  void setHeaderFields(const TransferRequest& request);
  // The cookie file's cookies for the request, if the run has a file.
  void setCookies(const TransferRequest& request);
  void setProxy(const TransferRequest& request);
  // Where the server's certificate is checked: against the shared roots,
  // which the callback puts on each new connection while curl reads none
  // itself, or against what curl reads itself, as with no shared roots.
  void useSharedRoots(bool shared);
  // Runs the transfer until `ready()` holds or it ends (done_). Fails when
  // no byte arrives for the stall limit, on a stop request, or on a multi
  // handle error.
  template <typename Ready>
  Error drive(Ready ready);
  void collectDone();
  // The transfer ended with `result`: its handle leaves the multi handle.
  void finished(CURLcode result);
  // Stops the transfer where it is; for HTTP/1.1 its connection is closed.
  void abort();
  // Ends the transfer with `err`: every later read reports it.
  void fail(Error err);
  // Ends the transfer for a requested stop, once.
  void cancel();
  void resume();
  // Under the rate cap: whether the `len` bytes that came must wait for
  // the bucket; then the transfer is held (throttled_) until
  // throttledUntil_, a group's member on its group's list.
  bool throttle(size_t len);
  // Lets a held transfer go on (curl hands over what it held back at once,
  // which may hold it again); its wait counts toward no stall.
  void unthrottle();
  // Takes a held transfer off its group's list.
  void unlist();
  // Hands what is pending to `p`, decoded when the body is gzip; resumes
  // curl once nothing is pending. Returns the count; 0 on a decoding error
  // (which ends the transfer) or when the bytes held decoded to nothing.
  size_t takePending(std::span<uint8_t> p);
  // Decodes `in` and writes the result to `sink`, in kInflateChunk runs;
  // with no input it writes what the decoder still holds. The first error
  // of either is kept (sinkErr_, decodeErr_) and returned.
  Error inflateTo(Sink& sink, std::span<const uint8_t> in);
  // The error that ended the transfer, or none after a complete one.
  Error endError() const;
  // Why a transfer ended without a head.
  Error noHeadError() const {
    return transferErr_ ? transferErr_ : Error::New("connection closed before a response");
  }
  Error stallError() const {
    return Error::New("no data received for " + formatDuration(options_.stallTimeout));
  }
  // The previous transfer ended and `request` sent (a group's member's is
  // moved on by the group's Run). Errors: ErrCanceled, the multi handle's.
  Error send(const TransferRequest& request);
  // Once the head has come: the body's content coding taken from it.
  void takeCoding();
  // Hands what came with the head to `sink`, then the rest as it comes
  // (resuming curl). An error of the sink, or of decoding, ends the
  // transfer and is returned.
  Error toSink(Sink& sink);
  // Drops the body from here on, unless its announced length is beyond
  // `limit`: then false, and nothing is changed.
  bool startDrain(size_t limit);

  TransferOptions options_;
  std::unique_ptr<CURLM, MultiCleanup> ownedMulti_;  // none for a group's member
  CURLM* multi_ = nullptr;
  // A group's member: the group's list of members held by the rate cap,
  // which its Run lets go when their time comes.
  std::vector<Impl*>* throttledList_ = nullptr;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  // Made after multi_ and gone before it: a wakeup never meets a freed handle.
  std::optional<std::stop_callback<WakeMulti>> wakeOnStop_;
  std::unique_ptr<curl_slist, SlistFree> requestHeaders_;
  std::unique_ptr<curl_slist, SlistFree> proxyHeaders_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  // options_.trust, when curl can take it.
  bool canShareRoots_ = false;
  // What useSharedRoots last set on the handle, if anything.
  std::optional<bool> rootsShared_;
  // curl's built-in CA bundle file and directory, for requests that do not
  // use the shared roots.
  std::string defaultCaFile_;
  std::string defaultCaPath_;
  // Why the shared roots could not be installed during this transfer.
  Error trustErr_;

  // The current transfer.
  Mode mode_ = Mode::kBuffer;
  bool attached_ = false;  // easy_ is in multi_
  bool done_ = false;
  Error transferErr_;  // why it ended, when it failed
  Clock::time_point lastData_;
  // Held back by the rate cap: curl paused with the bytes it offered.
  bool throttled_ = false;
  Clock::time_point throttledUntil_;
  ResponseHead head_;
  // A gzip body is decoded here: curl hands over the bytes as received.
  bool gzip_ = false;
  std::optional<GzipDecoder> gunzip_;
  // The last decoding filled its buffer: the decoder may hold more output.
  bool gunzipFull_ = false;
  Error decodeErr_;
  std::unique_ptr<uint8_t[]> inflated_;  // kInflateChunk bytes, made for the first gzip sink
  // Bytes handed over by curl and not yet read (still coded, for gzip);
  // while some remain, further data is left with curl (paused), so at most
  // one network buffer waits.
  std::vector<uint8_t> pending_;
  size_t pendingPos_ = 0;
  bool paused_ = false;
  std::span<uint8_t> target_;  // the buffer of the Read in progress
  size_t targetFilled_ = 0;
  Sink* sink_ = nullptr;
  Error sinkErr_;
  size_t drained_ = 0;
  size_t drainLimit_ = 0;
};

Transfer::Impl::Impl(TransferOptions options, CURLM* shared) : options_(std::move(options)) {
  globalInit();
  if (shared == nullptr) {
    ownedMulti_ = newMulti();
    wakeOnStop_.emplace(options_.stop, WakeMulti{ownedMulti_.get()});
  }
  multi_ = shared != nullptr ? shared : ownedMulti_.get();
  easy_.reset(curl_easy_init());
  if (!easy_) std::abort();  // out of memory at start-up

  // The only fields besides the ones curl derives from the request: curl's
  // default "Accept: */*" goes, and so does its Proxy-Connection field.
  requestHeaders_.reset(curl_slist_append(nullptr, "Accept:"));
  proxyHeaders_.reset(curl_slist_append(nullptr, "Proxy-Connection:"));

  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::writeCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::headerCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the client itself, so that every hop is
  // checked and built the same way.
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
  // curl decodes every coding it knows and refuses the ones it does not
  // ("binary", "UTF-8", "none"... which servers do send): gzip, the one
  // asked for, is decoded here; any other body goes to the reader as sent.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  size_t buffer = options_.receiveBuffer;
  if (options_.rate) {
    // Under the cap, reads no larger than the bucket holds, and small
    // kernel buffers: what they hold comes off the server unpaced.
    buffer = std::max(kMinReceiveBuffer, std::min(options_.rate->chunk(), buffer));
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Impl::sockoptCallback);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
  }
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(buffer));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, requestHeaders_.get());
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, proxyHeaders_.get());
  curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The proxy is chosen per request by the client; an empty exception list
  // keeps curl from reading no_proxy from the environment itself.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // The run's one store of the cookies servers set (the file's are sent
  // per request, setCookies); the empty file name switches the cookie
  // engine on without reading anything.
  if (options_.cookies) {
    curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(options_.cookies->share()));
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  }
  setTrust();
}

void Transfer::Impl::setTrust() {
  CURL* e = easy_.get();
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
  // Each request chooses between the shared roots and curl's own (begin).
  if (options_.trust && curlUsesOpenssl()) {
    canShareRoots_ =
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::sslCtxCallback) == CURLE_OK;
    char* value = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) {
      defaultCaFile_ = value;
    }
    value = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) {
      defaultCaPath_ = value;
    }
  }
}

Transfer::Impl::~Impl() {
  // Waits for a wakeup running on another thread to finish.
  wakeOnStop_.reset();
  abort();
  // The easy handle goes before the multi handle that caches its
  // connections (member order would do the reverse).
  easy_.reset();
  ownedMulti_.reset();
}

size_t Transfer::Impl::writeCallback(char* data, size_t size, size_t n, void* self) {
  return static_cast<Impl*>(self)->onWrite(reinterpret_cast<const uint8_t*>(data),
                                           size * n);
}

size_t Transfer::Impl::headerCallback(char* data, size_t size, size_t n, void* self) {
  return static_cast<Impl*>(self)->onHeader(std::string_view(data, size * n));
}

// Runs for each new TLS connection (an https proxy's included), before its
// handshake. curl sets up the context's store only later, on the first
// bytes from the server: with CAINFO and CAPATH unset it reads nothing into
// the shared store, only sets flags it already has, and keeps it for the
// next connections of this handle's pool.
CURLcode Transfer::Impl::sslCtxCallback(CURL*, void* sslCtx, void* self) {
  auto* impl = static_cast<Impl*>(self);
  Error err = impl->options_.trust->Install(sslCtx);
  if (!err) return CURLE_OK;
  // Never a connection without roots: the transfer fails with the reason.
  impl->trustErr_ = std::move(err);
  return CURLE_SSL_CACERT_BADFILE;
}

int Transfer::Impl::sockoptCallback(void* self, curl_socket_t fd, curlsocktype) {
  const int size = static_cast<Impl*>(self)->options_.rate->socketBuffer();
  // Before connect, so that the window the server is offered is this
  // small from the start. A refusal leaves the kernel's own size: the cap
  // still holds, only less smoothly.
  static_cast<void>(SetReceiveBuffer(static_cast<NativeSocket>(fd), size));
  return CURL_SOCKOPT_OK;
}

void Transfer::Impl::useSharedRoots(bool shared) {
  // Most clients never change their choice: the handle keeps it.
  if (rootsShared_ == shared) return;
  rootsShared_ = shared;
  CURL* e = easy_.get();
  if (shared) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::sslCtxCallback);
    return;
  }
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, nullptr);
  if (!options_.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(e, CURLOPT_CAINFO, orNull(defaultCaFile_));
    curl_easy_setopt(e, CURLOPT_CAPATH, orNull(defaultCaPath_));
  }
}

size_t Transfer::Impl::onWrite(const uint8_t* data, size_t len) {
  lastData_ = Clock::now();
  if (mode_ == Mode::kDiscardAll) return len;
  if (mode_ == Mode::kBuffer && (pendingPos_ < pending_.size() || gunzipFull_)) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Only bytes that are taken count against the cap: paused ones come
  // again.
  if (throttle(len)) return CURL_WRITEFUNC_PAUSE;
  switch (mode_) {
    case Mode::kDiscardAll:
      return len;
    case Mode::kDrain:
      drained_ += len;
      return drained_ > drainLimit_ ? CURL_WRITEFUNC_ERROR : len;
    case Mode::kSink: {
      if (gzip_) {
        return inflateTo(*sink_, std::span<const uint8_t>(data, len)) ? CURL_WRITEFUNC_ERROR
                                                                       : len;
      }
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
  // Into the buffer of a Read in progress, as far as it goes.
  size_t direct = 0;
  if (targetFilled_ < target_.size()) {
    std::span<uint8_t> room = target_.subspan(targetFilled_);
    if (gzip_) {
      GzipDecoder::Result r = gunzip_->Decode(std::span<const uint8_t>(data, len), room);
      if (r.err) {
        decodeErr_ = r.err;
        return CURL_WRITEFUNC_ERROR;
      }
      gunzipFull_ = r.produced == room.size();
      direct = r.consumed;
      targetFilled_ += r.produced;
    } else {
      direct = std::min(len, room.size());
      std::memcpy(room.data(), data, direct);
      targetFilled_ += direct;
    }
  }
  pending_.assign(data + direct, data + len);
  pendingPos_ = 0;
  return len;
}

size_t Transfer::Impl::onHeader(std::string_view line) {
  // The head's first and last lines tell that bytes came: a clock read
  // per field would cost small responses more than their body.
  if (head_.status() == 0 || line == "\r\n" || line == "\n") lastData_ = Clock::now();
  // curl has stored the cookie by now: it may replace one of the file's.
  constexpr std::string_view kSetCookie = "set-cookie:";
  if (options_.cookies && line.size() > kSetCookie.size() &&
      EqualFold(line.substr(0, kSetCookie.size()), kSetCookie)) {
    options_.cookies->TakeServerCookies(easy_.get());
  }
  head_.Add(line);
  return line.size();
}

void Transfer::Impl::begin(const TransferRequest& request) {
  resetForRequest();
  if (canShareRoots_) {
    // curl runs the callback for an https proxy's own connection too, and
    // would then read the proxy's roots into the shared store: through
    // such a proxy, curl reads the roots itself, as with no shared store.
    useSharedRoots(!(request.proxy && request.proxy->scheme == "https"));
  }

  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, orNull(request.userAgent));
  curl_easy_setopt(e, CURLOPT_REFERER, orNull(request.referer));
  curl_easy_setopt(e, CURLOPT_RANGE, orNull(request.range));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, request.range.empty() ? "gzip" : "identity");
  setHeaderFields(request);
  setCookies(request);
  if (request.hasCredentials) {
    curl_easy_setopt(e, CURLOPT_USERNAME, request.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, request.password.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(e, CURLOPT_PASSWORD, nullptr);
  }
  setProxy(request);

  lastData_ = Clock::now();
  CURLMcode mc = curl_multi_add_handle(multi_, e);
  if (mc != CURLM_OK) {
    done_ = true;
    transferErr_ = curlError(CURLE_OK, nullptr, mc);
    return;
  }
  attached_ = true;
}

void Transfer::Impl::resetForRequest() {
  mode_ = Mode::kBuffer;
  done_ = false;
  transferErr_ = Error();
  head_ = ResponseHead();
  gzip_ = false;
  gunzip_.reset();
  gunzipFull_ = false;
  decodeErr_ = Error();
  pending_.clear();
  pendingPos_ = 0;
  paused_ = false;
  target_ = {};
  targetFilled_ = 0;
  sink_ = nullptr;
  sinkErr_ = Error();
  drained_ = 0;
  errbuf_[0] = '\0';
  trustErr_ = Error();
}

void Transfer::Impl::setHeaderFields(const TransferRequest& request) {
  // The caller's fields come after "Accept:"; curl leaves out a field it
  // would set itself when the list has one of that name, and sends no field
  // for "Name:".
  std::unique_ptr<curl_slist, SlistFree> fields(curl_slist_append(nullptr, "Accept:"));
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    line += ':';
    if (!value.empty()) {
      line += ' ';
      line += value;
    }
    if (fields) curl_slist_append(fields.get(), line.c_str());
  }
  curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, fields.get());
  requestHeaders_ = std::move(fields);
}

void Transfer::Impl::setCookies(const TransferRequest& request) {
  if (!options_.cookies) return;
  const std::string cookies = options_.cookies->FileCookiesFor(request.url);
  // curl joins these with the ones servers set into one Cookie field, but
  // leaves them out when the request has a Cookie field of its own (-H):
  // then they go as a field of their own beside it.
  const bool ownField = std::ranges::any_of(request.headers, [](const auto& field) {
    return EqualFold(field.first, "Cookie");
  });
  curl_easy_setopt(easy_.get(), CURLOPT_COOKIE,
                   ownField || cookies.empty() ? nullptr : cookies.c_str());
  if (ownField && !cookies.empty() && requestHeaders_) {
    curl_slist_append(requestHeaders_.get(), ("Cookie: " + cookies).c_str());
  }
}

void Transfer::Impl::setProxy(const TransferRequest& request) {
  CURL* e = easy_.get();
  if (const auto& proxy = request.proxy) {
    // socks5h: the proxy resolves the name, as an http proxy does.
    std::string scheme = proxy->scheme == "socks5" ? "socks5h" : proxy->scheme;
    std::string proxyUrl = scheme + "://" + proxy->host + ":" + proxy->port;
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.c_str());
    bool httpProxy = proxy->scheme == "http" || proxy->scheme == "https";
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL,
                     httpProxy && request.url.starts_with("https:") ? 1L : 0L);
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
}

template <typename Ready>
Error Transfer::Impl::drive(Ready ready) {
  // Only time spent waiting for the network counts toward the stall limit,
  // not the time the caller took since the last read.
  lastData_ = Clock::now();
  const auto stall = options_.stallTimeout;
  for (;;) {
    if (options_.stop.stop_requested()) return ErrCanceled;
    if (ready() || done_) return Error();
    if (throttled_ && Clock::now() >= throttledUntil_) unthrottle();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return curlError(CURLE_OK, nullptr, mc);
    collectDone();
    if (ready() || done_) return Error();
    const Clock::time_point now = Clock::now();
    // Held by the cap, the transfer waits for its turn, not the network.
    if (throttled_) lastData_ = now;
    auto idle = now - lastData_;
    if (idle >= stall) return stallError();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        throttled_ ? std::min<Clock::duration>(throttledUntil_ - now, stall) : stall - idle);
    mc = curl_multi_poll(multi_, nullptr, 0,
                         static_cast<int>(std::max<int64_t>(left.count(), 1)), nullptr);
    if (mc != CURLM_OK) return curlError(CURLE_OK, nullptr, mc);
  }
}

void Transfer::Impl::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_.get()) continue;
    finished(msg->data.result);
  }
}

void Transfer::Impl::finished(CURLcode result) {
  done_ = true;
  if (result != CURLE_OK) transferErr_ = trustErr_ ? trustErr_ : curlError(result, errbuf_);
  // A finished transfer has already handed its connection back to the
  // pool; removing the handle frees it for the next request.
  curl_multi_remove_handle(multi_, easy_.get());
  attached_ = false;
  paused_ = false;
  unlist();
}

void Transfer::Impl::abort() {
  unlist();
  if (attached_) {
    if (paused_ || throttled_) {
      // Let curl hand over (to nobody) what it held back, so nothing of
      // this transfer is left in the handle for the next one.
      mode_ = Mode::kDiscardAll;
      paused_ = false;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    curl_multi_remove_handle(multi_, easy_.get());
    attached_ = false;
  }
  mode_ = Mode::kBuffer;
  pending_.clear();
  pendingPos_ = 0;
  gunzipFull_ = false;
}

void Transfer::Impl::fail(Error err) {
  abort();
  done_ = true;
  transferErr_ = std::move(err);
}

void Transfer::Impl::cancel() {
  if (transferErr_.Is(ErrCanceled)) return;
  sinkErr_ = Error();
  decodeErr_ = Error();
  fail(ErrCanceled);
}

void Transfer::Impl::resume() {
  if (!paused_) return;
  paused_ = false;
  // May call onWrite right away with the data curl held back.
  curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
}

bool Transfer::Impl::throttle(size_t len) {
  if (!options_.rate) return false;
  const std::chrono::nanoseconds wait = options_.rate->Take(len);
  if (wait.count() == 0) return false;
  if (!throttled_ && throttledList_ != nullptr) throttledList_->push_back(this);
  throttled_ = true;
  throttledUntil_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  return true;
}

void Transfer::Impl::unthrottle() {
  unlist();
  lastData_ = Clock::now();
  // May call onWrite right away, which may hold the transfer again.
  curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
}

void Transfer::Impl::unlist() {
  if (!throttled_) return;
  throttled_ = false;
  if (throttledList_ != nullptr) std::erase(*throttledList_, this);
}

size_t Transfer::Impl::takePending(std::span<uint8_t> p) {
  std::span<const uint8_t> held(pending_.data() + pendingPos_, pending_.size() - pendingPos_);
  size_t n = 0;
  if (gzip_) {
    GzipDecoder::Result r = gunzip_->Decode(held, p);
    if (r.err) {
      decodeErr_ = r.err;
      abort();
      done_ = true;
      return 0;
    }
    gunzipFull_ = r.produced == p.size();
    pendingPos_ += r.consumed;
    n = r.produced;
  } else {
    n = std::min(p.size(), held.size());
    std::memcpy(p.data(), held.data(), n);
    pendingPos_ += n;
  }
  if (pendingPos_ == pending_.size()) {
    pending_.clear();
    pendingPos_ = 0;
    // Nothing held back by the decoder either: let curl go on.
    if (!gunzipFull_) resume();
  }
  return n;
}

Error Transfer::Impl::inflateTo(Sink& sink, std::span<const uint8_t> in) {
  if (!inflated_) inflated_ = std::make_unique_for_overwrite<uint8_t[]>(kInflateChunk);
  const std::span<uint8_t> out(inflated_.get(), kInflateChunk);
  for (;;) {
    GzipDecoder::Result r = gunzip_->Decode(in, out);
    in = in.subspan(r.consumed);
    gunzipFull_ = r.produced == out.size();
    if (r.produced > 0) {
      WriteResult w = sink.Write(out.first(r.produced));
      if (w.err) return sinkErr_ = w.err;
    }
    if (r.err) return decodeErr_ = r.err;
    if (in.empty() && !gunzipFull_) return Error();
  }
}

Error Transfer::Impl::endError() const {
  if (sinkErr_) return sinkErr_;
  if (decodeErr_) return decodeErr_;
  if (transferErr_) return transferErr_;
  // A body that ends inside a gzip member is cut short.
  if (gzip_ && done_) return gunzip_->Finish();
  return Error();
}

Error Transfer::Impl::send(const TransferRequest& request) {
  abort();
  if (options_.stop.stop_requested()) {
    done_ = true;
    transferErr_ = ErrCanceled;
    return ErrCanceled;
  }
  begin(request);
  return transferErr_;
}

void Transfer::Impl::takeCoding() {
  gzip_ = IsGzipCoding(FieldValue(head_.fields(), "Content-Encoding"));
  if (gzip_ && !gunzip_) gunzip_.emplace();
}

Error Transfer::Impl::Start(const TransferRequest& request) {
  if (Error err = send(request)) return err;
  Error err = drive([this] { return head_.done(); });
  if (err || !head_.done()) {
    if (!err) err = noHeadError();
    abort();
    done_ = true;
    transferErr_ = err;
    return err;
  }
  takeCoding();
  return Error();
}

ReadResult Transfer::Impl::Read(std::span<uint8_t> p) {
  if (options_.stop.stop_requested()) cancel();
  if (p.empty()) return ReadResult{};
  // Coded bytes may decode to nothing (a gzip header alone): go on until
  // some come out, or the end.
  for (;;) {
    if (pendingPos_ < pending_.size() || gunzipFull_) {
      if (size_t n = takePending(p); n > 0) return ReadResult{n, false, Error()};
      if (decodeErr_) break;
      continue;
    }
    if (done_) break;
    target_ = p;
    targetFilled_ = 0;
    Error err = drive([this] { return targetFilled_ > 0 || pendingPos_ < pending_.size(); });
    size_t n = targetFilled_;
    target_ = {};
    targetFilled_ = 0;
    if (n > 0) return ReadResult{n, false, Error()};
    if (err) fail(err);
  }
  if (Error err = endError()) return ReadResult{0, false, err};
  return ReadResult{0, true, Error()};
}

Error Transfer::Impl::toSink(Sink& sink) {
  if (gzip_ && (pendingPos_ < pending_.size() || gunzipFull_)) {
    Error err = inflateTo(sink, std::span<const uint8_t>(pending_.data() + pendingPos_,
                                                         pending_.size() - pendingPos_));
    pending_.clear();
    pendingPos_ = 0;
    if (err) {
      abort();
      done_ = true;
      return err;
    }
  } else if (pendingPos_ < pending_.size()) {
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
  }
  return Error();
}

Error Transfer::Impl::WriteTo(Sink& sink) {
  if (options_.stop.stop_requested()) cancel();
  if (Error err = toSink(sink)) return err;
  if (!done_) {
    Error err = drive([this] { return sinkErr_ || decodeErr_; });
    sink_ = nullptr;
    if (err || sinkErr_ || decodeErr_ || !done_) {
      // The sink's error, a corrupt body, a stall, or curl stopped short:
      // end the transfer.
      abort();
      done_ = true;
      if (err && !sinkErr_) transferErr_ = err;
    }
    mode_ = Mode::kBuffer;
  }
  return endError();
}

bool Transfer::Impl::startDrain(size_t limit) {
  std::string length = FieldValue(head_.fields(), "Content-Length");
  size_t announced = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
  if (ec == std::errc() && end == length.data() + length.size() && announced > limit) {
    return false;
  }
  mode_ = Mode::kDrain;
  drainLimit_ = limit;
  drained_ = pending_.size() - pendingPos_;
  pending_.clear();
  pendingPos_ = 0;
  resume();
  return true;
}

void Transfer::Impl::Drain(size_t limit) {
  if (!startDrain(limit)) {
    abort();
    return;
  }
  Error err = drive([this] { return drained_ > drainLimit_; });
  if (err || !done_) abort();
  mode_ = Mode::kBuffer;
}

void Transfer::Impl::Close() {
  if (!done_) abort();
  done_ = true;
  sinkErr_ = Error();
  decodeErr_ = Error();
  transferErr_ = Error::New("read on a closed response body");
  pending_.clear();
  pendingPos_ = 0;
}

std::string CurlVersion() { return curl_version_info(CURLVERSION_NOW)->version; }

std::string CurlBackends() {
  if (curlUsesOpenssl()) return "";
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  std::string out = v->ssl_version != nullptr ? v->ssl_version : "no TLS";
  if (v->nghttp2_version != nullptr) out += std::string(", nghttp2/") + v->nghttp2_version;
  return out;
}

Transfer::Transfer(TransferOptions options)
    : impl_(std::make_unique<Impl>(std::move(options), nullptr)) {}

Transfer::~Transfer() = default;

Error Transfer::Start(const TransferRequest& request) { return impl_->Start(request); }

const ResponseHead& Transfer::head() const { return impl_->head_; }

bool Transfer::decoded() const { return impl_->gzip_; }

ReadResult Transfer::Read(std::span<uint8_t> p) { return impl_->Read(p); }

Error Transfer::WriteTo(Sink& sink) { return impl_->WriteTo(sink); }

void Transfer::Drain(size_t limit) { impl_->Drain(limit); }

void Transfer::Close() { impl_->Close(); }

// Group members

struct TransferGroup::Impl {
  explicit Impl(std::stop_token stop) {
    globalInit();
    multi = newMulti();
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    wakeOnStop.emplace(std::move(stop), WakeMulti{multi.get()});
  }
  ~Impl() { wakeOnStop.reset(); }
  // Lets go the members the rate cap held whose time has come; returns
  // how long until the next one's (`wait` when it is later, or none).
  std::chrono::milliseconds unthrottleDue(std::chrono::milliseconds wait);
  std::unique_ptr<CURLM, MultiCleanup> multi;
  std::optional<std::stop_callback<WakeMulti>> wakeOnStop;
  // The members held by the rate cap, in no order.
  std::vector<Transfer::Impl*> throttled;
};

std::chrono::milliseconds TransferGroup::Impl::unthrottleDue(std::chrono::milliseconds wait) {
  const Clock::time_point now = Clock::now();
  std::vector<Transfer::Impl*> due;
  for (Transfer::Impl* t : throttled) {
    if (t->throttledUntil_ <= now) {
      due.push_back(t);
    } else {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(t->throttledUntil_ - now));
    }
  }
  // Each one may join the list again as it goes on.
  for (Transfer::Impl* t : due) t->unthrottle();
  return wait;
}

TransferGroup::TransferGroup(std::stop_token stop)
    : impl_(std::make_unique<Impl>(std::move(stop))) {}

// The members are gone by now: their handles left the multi handle.
TransferGroup::~TransferGroup() = default;

void TransferGroup::Wake() { curl_multi_wakeup(impl_->multi.get()); }

Error TransferGroup::Run(std::chrono::milliseconds wait) {
  CURLM* m = impl_->multi.get();
  wait = impl_->unthrottleDue(wait);
  CURLMcode mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 0)),
                                 nullptr);
  if (mc != CURLM_OK) return curlError(CURLE_OK, nullptr, mc);
  impl_->unthrottleDue(wait);
  int running = 0;
  mc = curl_multi_perform(m, &running);
  if (mc != CURLM_OK) return curlError(CURLE_OK, nullptr, mc);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* member = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &member);
    if (member != nullptr) reinterpret_cast<Transfer::Impl*>(member)->finished(msg->data.result);
  }
  return Error();
}

Transfer::Transfer(TransferOptions options, TransferGroup& group)
    : impl_(std::make_unique<Impl>(std::move(options), group.impl_->multi.get())) {
  impl_->throttledList_ = &group.impl_->throttled;
}

Error Transfer::Begin(const TransferRequest& request) { return impl_->send(request); }

bool Transfer::headDone() const { return impl_->head_.done(); }

bool Transfer::finished() const { return impl_->done_; }

Error Transfer::Deliver(Sink& sink) {
  impl_->takeCoding();
  return impl_->toSink(sink);
}

void Transfer::Discard(size_t limit) {
  if (!impl_->startDrain(limit)) impl_->fail(Error::New("redirect body too long"));
}

Error Transfer::ended() const {
  if (!impl_->head_.done()) return impl_->noHeadError();
  return impl_->endError();
}

void Transfer::CheckStall() {
  Impl& t = *impl_;
  // Held by the rate cap, the transfer waits for its turn, not the network.
  if (t.throttled_) return;
  if (!t.done_ && Clock::now() - t.lastData_ >= t.options_.stallTimeout) t.fail(t.stallError());
}

}  // namespace hlsfetch
