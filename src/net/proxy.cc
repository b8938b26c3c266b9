
/*
 * Turns proxy settings, looked up by variable name, into a decision for a URL: a proxy, a direct
 * connection or a refusal. FromLookup does the parsing once, into two proxies and two lists of
 * exceptions, and ProxyFor then only compares. Addresses in rules and in URLs are both held as 16
 * bytes with IPv4 mapped into IPv6, so one prefix comparison serves both families. NO_PROXY
 * entries and URL hosts are both lower-cased first, which lets name rules use plain string
 * comparison.
 */
#include "net/proxy.h"

#include <algorithm>
#include <cstdlib>

namespace hlsfetch {

namespace {

using Address = std::array<uint8_t, 16>;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The empty string is refused explicitly because std::all_of is true for it; otherwise "[::1]:"
// would pass as having a port.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Dotted quad only: other spellings ("127.1", octal) are names here.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int value = 0;
    // Stopping after three digits keeps value at 999 or less. A fourth digit is then met where a
    // dot or the end is expected, and the parse fails.
    while (i < s.size() && isDigit(s[i]) && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    // Refuses an empty part, a part above 255 and a leading zero: "0" is fine, "010" is not.
    if (i == start || value > 255 || (i - start > 1 && s[start] == '0')) {
      return std::nullopt;
    }
    out[part] = static_cast<uint8_t>(value);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// Fills the array from the left, notes where "::" stood and moves the bytes after it to the end
// once the count is known. For "2001:db8::1" six bytes are read with gap at 4, so shift is 10:
// bytes 4 and 5 move to 14 and 15, and bytes 4 to 13 become zero.
std::optional<Address> parseIPv6(std::string_view s) {
  Address a{};
  size_t n = 0;  // bytes filled
  int gap = -1;  // where "::" stands, in bytes
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
  }
  while (i < s.size()) {
    // Each group adds two bytes, so past this check n is at most 14 and a[n + 1] stays in bounds.
    if (n == 16) return std::nullopt;
    size_t end = s.find(':', i);
    std::string_view piece =
        s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      auto v4 = parseIPv4(piece);
      if (!v4 || n > 12) return std::nullopt;
      std::copy(v4->begin(), v4->end(), a.begin() + static_cast<ptrdiff_t>(n));
      n += 4;
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : piece) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + h;
    }
    a[n] = static_cast<uint8_t>(value >> 8);
    a[n + 1] = static_cast<uint8_t>(value & 0xff);
    n += 2;
    i += piece.size();
    if (i == s.size()) break;
    ++i;  // the ":"
    // A single colon at the end is an error. A closing "::" gets past this, as its second colon is
    // still unread.
    if (i == s.size()) return std::nullopt;
    if (s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = static_cast<int>(n);
      ++i;
    }
  }
  if (gap >= 0) {
    if (n == 16) return std::nullopt;
    size_t shift = 16 - n;
    // Copies from the back because the source and destination ranges can overlap.
    for (size_t j = n; j-- > static_cast<size_t>(gap);) a[j + shift] = a[j];
    std::fill(a.begin() + gap, a.begin() + gap + static_cast<ptrdiff_t>(shift), 0);
  } else if (n != 16) {
    return std::nullopt;
  }
  return a;
}

bool isMappedIPv4(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

// An IPv4 or IPv6 literal (no brackets, no zone); IPv4 comes back mapped.
std::optional<Address> parseAddress(std::string_view s) {
  if (auto v4 = parseIPv4(s)) {
    Address a{};
    a[10] = a[11] = 0xff;
    std::copy(v4->begin(), v4->end(), a.begin() + 12);
    return a;
  }
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  return parseIPv6(s);
}

bool isLoopback(const Address& a) {
  if (isMappedIPv4(a)) return a[12] == 127;
  Address one{};
  one[15] = 1;
  return a == one;
}

// Compares only the leading bits. With 12, the first byte is compared whole and the second under
// the mask 0xf0; with 0, any two addresses match.
bool prefixMatches(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

std::optional<Proxy> parseProxy(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto u = ParseUrl(value);
  // A value can parse and still have an unusable scheme, as when the host in "localhost:3128" is
  // taken for one, so that case is retried like a failed parse.
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    u = ParseUrl("http://" + std::string(value));
  }
  if (!u || !u->hasAuthority || u->host.empty()) return std::nullopt;
  Proxy p;
  p.scheme = u->scheme;
  p.host = u->host;
  p.port = u->port.empty() ? defaultPort(p.scheme) : u->port;
  if (auto credentials = CredentialsOf(*u)) {
    p.hasCredentials = true;
    p.username = std::move(credentials->username);
    p.password = std::move(credentials->password);
  }
  return p;
}

// A variable set to the empty string counts as unset, so the lower-case name is consulted then
// too.
std::string firstSet(const ProxyConfig::Lookup& lookup, std::string_view upper,
                     std::string_view lowerName) {
  std::string v = lookup(upper);
  return v.empty() ? lookup(lowerName) : v;
}

}  // namespace

ProxyConfig ProxyConfig::FromLookup(const Lookup& lookup) {
  ProxyConfig c;
  c.http_ = parseProxy(firstSet(lookup, "HTTP_PROXY", "http_proxy"));
  std::string httpsValue = firstSet(lookup, "HTTPS_PROXY", "https_proxy");
  // The http proxy stands in only when no https value is set. A value that is set but does not
  // parse leaves https_ empty, and https requests go direct.
  c.https_ = httpsValue.empty() ? c.http_ : parseProxy(httpsValue);
  c.httpsFromHttp_ = httpsValue.empty();
  c.cgi_ = !lookup("REQUEST_METHOD").empty();

  std::string_view list;
  std::string noProxy = firstSet(lookup, "NO_PROXY", "no_proxy");
  list = noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      c.bypassAll_ = true;
      continue;
    }
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto addr = parseAddress(std::string_view(entry).substr(0, slash));
      std::string_view bits = std::string_view(entry).substr(slash + 1);
      // At most three digits reach std::stoi, so it cannot throw for a number out of range.
      if (!addr || !allDigits(bits) || bits.size() > 3) continue;
      int n = std::stoi(std::string(bits));
      bool v4 = parseIPv4(std::string_view(entry).substr(0, slash)).has_value();
      if (n > (v4 ? 32 : 128)) continue;
      c.addressRules_.push_back({*addr, v4 ? n + 96 : n, ""});
      continue;
    }
    // Must come before a port is split off: the last group of "2001:db8::1" would otherwise be
    // taken for port 1.
    if (auto addr = parseAddress(entry)) {
      c.addressRules_.push_back({*addr, 128, ""});
      continue;
    }
    std::string host = entry;
    std::string port;
    if (entry[0] == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      std::string_view after = std::string_view(entry).substr(close + 1);
      if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) continue;
      if (!after.empty()) port = after.substr(1);
      host = entry.substr(1, close - 1);
    } else if (size_t colon = entry.rfind(':');
               colon != std::string::npos && allDigits(entry.substr(colon + 1))) {
      port = entry.substr(colon + 1);
      host = entry.substr(0, colon);
    }
    if (auto addr = parseAddress(host)) {
      c.addressRules_.push_back({*addr, 128, port});
      continue;
    }
    NameRule rule;
    rule.port = port;
    if (host.starts_with("*.")) {
      rule.suffix = host.substr(1);
    } else if (host.starts_with(".")) {
      rule.suffix = host;
    } else {
      rule.suffix = "." + host;
      rule.matchesItself = true;
    }
    // Entries such as ".", "*." and ":80" leave just the dot, which would match any host ending in
    // one.
    if (rule.suffix.size() > 1) c.nameRules_.push_back(std::move(rule));
  }
  return c;
}

const ProxyConfig& ProxyConfig::FromEnvironment() {
  // A local static is initialized once even when threads race to this call. Later changes to the
  // environment have no effect on it.
  static const ProxyConfig config = FromLookup([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
  return config;
}

bool ProxyConfig::bypass(const Url& url) const {
  std::string host = lower(url.host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string port = url.port.empty() ? defaultPort(url.scheme) : url.port;
  auto addr = parseAddress(host);
  if (host == "localhost" || (addr && isLoopback(*addr))) return true;
  if (bypassAll_) return true;
  if (addr) {
    for (const AddressRule& r : addressRules_) {
      if ((r.port.empty() || r.port == port) &&
          prefixMatches(*addr, r.address, r.prefixBits)) {
        return true;
      }
    }
  }
  for (const NameRule& r : nameRules_) {
    if (!r.port.empty() && r.port != port) continue;
    if (host.ends_with(r.suffix) ||
        (r.matchesItself && std::string_view(host) == std::string_view(r.suffix).substr(1))) {
      return true;
    }
  }
  return false;
}

std::expected<std::optional<Proxy>, Error> ProxyConfig::ProxyFor(const Url& url) const {
  // Exceptions and a missing proxy are settled before the REQUEST_METHOD check, so those requests
  // still go direct in a CGI environment. An https URL with its own HTTPS_PROXY value is not
  // refused either.
  if (bypass(url)) return std::nullopt;
  bool useHttpValue = url.scheme != "https" || httpsFromHttp_;
  const std::optional<Proxy>& proxy = url.scheme == "https" ? https_ : http_;
  if (!proxy) return std::nullopt;
  if (useHttpValue && cgi_) {
    return std::unexpected(
        Error::New("refusing to use the HTTP_PROXY value: REQUEST_METHOD is set"));
  }
  return proxy;
}

}  // namespace hlsfetch
