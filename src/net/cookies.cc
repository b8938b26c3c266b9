#include "net/cookies.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/url.h"
#include "net/head.h"

namespace hlsfetch {

const Error ErrBadCookieFile = Error::New("bad cookie file");

namespace {

// How often the reading looks at the stop token, in lines.
constexpr int kLinesPerStopCheck = 256;

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Field `n` (from 0) of a tab-separated line; "" when it has fewer.
std::string_view field(std::string_view line, int n) {
  for (int i = 0; i < n; ++i) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find('\t'));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Cookie {
  std::string domain;  // lower-case, without a leading dot
  std::string path;    // starts with "/"
  std::string name;
  std::string value;
  bool hostOnly = true;  // the subdomains flag is FALSE
  bool secure = false;
  int64_t expires = 0;  // seconds since the epoch; 0 for the session
};

// The line's fields as libcurl splits it: at tabs, empty fields skipped.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty() && fields.size() < 8) {
    const size_t tab = line.find('\t');
    if (tab != 0) fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return fields;
}

// A Netscape-format line (of the file, or of libcurl's list) read as
// libcurl reads one; nothing when it is not a cookie: too few or too many
// fields, an expiry that is not a number, or a name whose prefix asks for
// what the cookie lacks ("__Secure-": secure; "__Host-": secure, path "/"
// and no subdomains).
std::optional<Cookie> parseLine(std::string_view line) {
  if (line.starts_with("#HttpOnly_")) line.remove_prefix(10);
  const std::vector<std::string_view> f = fieldsOf(line);
  if (f.size() < 5) return std::nullopt;
  Cookie c;
  c.domain = lower(f[0].starts_with('.') ? f[0].substr(1) : f[0]);
  c.hostOnly = !EqualFold(f[1], "TRUE");
  // The path may be left out: the next field is then the secure flag.
  size_t at = 2;
  std::string_view path = "/";
  if (f[2] != "TRUE" && f[2] != "FALSE") {
    if (f[2].starts_with('/')) path = f[2];
    ++at;
  }
  const size_t rest = f.size() - at;
  if (rest != 3 && rest != 4) return std::nullopt;
  c.path = path;
  c.secure = EqualFold(f[at], "TRUE");
  const std::string_view expiry = f[at + 1];
  auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), c.expires);
  if (ec != std::errc() || end == expiry.data() || c.expires < 0) return std::nullopt;
  c.name = f[at + 2];
  if (rest == 4) c.value = f[at + 3];
  if (lower(c.name).starts_with("__secure-") && !c.secure) return std::nullopt;
  if (lower(c.name).starts_with("__host-") && (!c.secure || c.path != "/" || !c.hostOnly)) {
    return std::nullopt;
  }
  return c;
}

// What tells two cookies apart (RFC 6265 section 5.3, step 11): name,
// domain and path, a path's last "/" aside (libcurl stores a server's
// default path "/a/" where the file says "/a").
std::string keyOf(const Cookie& c) {
  std::string_view path = c.path;
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  std::string key = c.name;
  key += '\t';
  key += c.domain;
  key += '\t';
  key += path;
  return key;
}

// RFC 6265 section 5.1.4.
bool pathMatches(std::string_view cookiePath, std::string_view requestPath) {
  if (!requestPath.starts_with(cookiePath)) return false;
  return requestPath.size() == cookiePath.size() || cookiePath.ends_with('/') ||
         requestPath[cookiePath.size()] == '/';
}

bool isIpAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

struct CookieJar::Impl {
  CURLSH* share = nullptr;
  // One lock per kind of data the share holds, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The file's cookies, in its order; written while the file is read,
  // then only read (but `replaced`), from any thread.
  std::vector<Cookie> cookies;
  std::unordered_map<std::string, uint32_t> byKey;
  // Per domain, its cookies in the order they are sent: longest path
  // first, then the file's order.
  std::unordered_map<std::string, std::vector<uint32_t>> byDomain;
  // Per cookie, whether a server replaced it.
  std::unique_ptr<std::atomic<bool>[]> replaced;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[data].unlock();
  }

  // The order of RFC 6265 section 5.4: longest path first, then the
  // earliest made (the file's order).
  bool sentBefore(uint32_t a, uint32_t b) const {
    const size_t la = cookies[a].path.size(), lb = cookies[b].path.size();
    return la != lb ? la > lb : a < b;
  }

  // A cookie of the file: a later one with the same key takes the earlier
  // one's place, as a browser keeps a replaced cookie's creation time.
  void add(Cookie c) {
    auto [it, fresh] = byKey.try_emplace(keyOf(c), static_cast<uint32_t>(cookies.size()));
    if (fresh) {
      cookies.push_back(std::move(c));
    } else {
      cookies[it->second] = std::move(c);
    }
  }

  // Once the file is read.
  void index() {
    for (uint32_t i = 0; i < cookies.size(); ++i) byDomain[cookies[i].domain].push_back(i);
    for (auto& [domain, ids] : byDomain) {
      std::sort(ids.begin(), ids.end(),
                [this](uint32_t a, uint32_t b) { return sentBefore(a, b); });
    }
    replaced = std::make_unique<std::atomic<bool>[]>(cookies.size());
  }

  // Adds to `chosen` the cookies of `domain` that may go with a request
  // for `path` (over a secure connection or not), in the order they are
  // sent, at most kMaxCookiesSent; `exact` when `domain` is the request's
  // host itself, not a domain it is below.
  void chooseFrom(const std::string& domain, bool exact, std::string_view path, bool secure,
                  std::time_t now, std::vector<uint32_t>& chosen) const {
    auto it = byDomain.find(domain);
    if (it == byDomain.end()) return;
    size_t taken = 0;
    for (uint32_t i : it->second) {
      const Cookie& c = cookies[i];
      if ((c.hostOnly && !exact) || replaced[i].load(std::memory_order_relaxed)) continue;
      if ((c.expires != 0 && c.expires < now) || (c.secure && !secure)) continue;
      if (!pathMatches(c.path, path)) continue;
      chosen.push_back(i);
      if (++taken == kMaxCookiesSent) return;
    }
  }
};

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {}

CookieJar::~CookieJar() {
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

void* CookieJar::share() const { return impl_->share; }

namespace {

// Hands each line of `file` to `take`, without the file ever held whole,
// and ends within a few lines of a stop.
Error readLines(File& file, std::stop_token stop,
                const std::function<Error(std::string_view, int64_t)>& take) {
  std::string pending;
  std::vector<uint8_t> buf(64 * 1024);
  int64_t lineNo = 0;
  auto next = [&](std::string_view line) -> Error {
    ++lineNo;
    if (lineNo % kLinesPerStopCheck == 0 && stop.stop_requested()) return ErrCanceled;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return take(line, lineNo);
  };
  for (;;) {
    if (stop.stop_requested()) return ErrCanceled;
    ReadResult r = file.Read(buf);
    pending.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(r.n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (Error err = next(std::string_view(pending).substr(start, nl - start))) return err;
    }
    pending.erase(0, start);
    if (r.err) return Error::Wrap("cookie file", r.err);
    if (r.eof) return pending.empty() ? Error() : next(pending);
  }
}

}  // namespace

std::expected<std::shared_ptr<CookieJar>, Error> CookieJar::Load(const std::string& path,
                                                                 std::stop_token stop) {
  bool regular = false;
  auto file = File::OpenReadNoWait(path, &regular);
  if (!file) return std::unexpected(Error::Wrap("cookie file", file.error()));
  if (!regular) {
    return std::unexpected(Error::New("cookie file " + path + " is not a regular file"));
  }

  std::shared_ptr<CookieJar> jar(new CookieJar());
  Impl& impl = *jar->impl_;
  Error err = readLines(*file, stop, [&](std::string_view line, int64_t lineNo) -> Error {
    if (line.empty()) return Error();
    if (line.starts_with('#') && !line.starts_with("#HttpOnly_")) return Error();
    if (hasControlByte(field(line, 5)) || hasControlByte(field(line, 6))) {
      return Error::WithCause("cookie file " + path + ": line " + std::to_string(lineNo) +
                                  ": control byte in a cookie's name or value",
                              ErrBadCookieFile);
    }
    if (auto cookie = parseLine(line)) impl.add(std::move(*cookie));
    return Error();
  });
  if (err) return std::unexpected(err);
  impl.index();

  impl.share = curl_share_init();
  if (impl.share == nullptr) {
    return std::unexpected(Error::New("cookie file " + path + ": out of memory"));
  }
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl.share, CURLSHOPT_USERDATA, &impl);
  curl_share_setopt(impl.share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl.share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  return jar;
}

std::string CookieJar::FileCookiesFor(std::string_view url, std::time_t now) const {
  const Impl& m = *impl_;
  if (m.cookies.empty()) return "";
  auto u = ParseUrl(url);
  if (!u) return "";
  std::string host = lower(u->host);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // libcurl's secure context, where it sends its own secure cookies.
  const bool secure =
      u->scheme == "https" || host == "localhost" || host == "127.0.0.1" || host == "::1";
  const std::string_view path = u->path.starts_with('/') ? std::string_view(u->path) : "/";

  std::vector<uint32_t> chosen;
  m.chooseFrom(host, true, path, secure, now, chosen);
  if (!isIpAddress(host)) {
    for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
      m.chooseFrom(host.substr(dot + 1), false, path, secure, now, chosen);
    }
  }
  std::sort(chosen.begin(), chosen.end(),
            [&m](uint32_t a, uint32_t b) { return m.sentBefore(a, b); });

  const size_t room = kMaxCookieField - std::string_view("Cookie: ").size();
  std::string value;
  size_t sent = 0;
  for (uint32_t i : chosen) {
    const Cookie& c = m.cookies[i];
    const size_t more = (value.empty() ? 0 : 2) + c.name.size() + 1 + c.value.size();
    if (value.size() + more > room || sent == kMaxCookiesSent) break;
    if (!value.empty()) value += "; ";
    value += c.name;
    value += '=';
    value += c.value;
    ++sent;
  }
  return value;
}

void CookieJar::TakeServerCookies(void* easy) {
  Impl& m = *impl_;
  if (m.cookies.empty()) return;
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
  for (const curl_slist* l = list; l != nullptr; l = l->next) {
    auto cookie = parseLine(l->data);
    if (!cookie) continue;
    if (auto it = m.byKey.find(keyOf(*cookie)); it != m.byKey.end()) {
      m.replaced[it->second].store(true, std::memory_order_relaxed);
    }
  }
  curl_slist_free_all(list);
}

}  // namespace hlsfetch
