#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"

namespace hlsfetch {

// A proxy that a request goes through.
struct Proxy {
  std::string scheme;  // "http", "https" or "socks5"
  std::string host;    // brackets for IPv6 literals
  std::string port;    // never empty: the scheme's default when not given
  bool hasCredentials = false;
  std::string username;  // decoded
  std::string password;  // decoded

  bool operator==(const Proxy&) const = default;
};

// The proxy settings of an environment: HTTP_PROXY (or http_proxy) for http
// URLs; HTTPS_PROXY (or https_proxy) for https URLs, falling back to the
// http proxy; NO_PROXY (or no_proxy) for exceptions. Immutable once made,
// so any thread may use it.
class ProxyConfig {
 public:
  // Returns a variable's value, "" when it is unset.
  using Lookup = std::function<std::string(std::string_view name)>;

  // Reads the settings through `lookup`. A proxy value without a scheme, or
  // with one other than http, https or socks5, is read with "http://" in
  // front; a value that then still does not parse is ignored.
  static ProxyConfig FromLookup(const Lookup& lookup);

  // The process environment's settings, read at the first call and kept for
  // the rest of the process. Any thread.
  static const ProxyConfig& FromEnvironment();

  // The proxy for a request to `url` (scheme http or https), or nullopt for
  // a direct connection. localhost and loopback addresses are never
  // proxied. Fails when the request would use the http proxy value while
  // REQUEST_METHOD is set (a CGI environment, where a client could have
  // chosen HTTP_PROXY through a "Proxy:" request header).
  std::expected<std::optional<Proxy>, Error> ProxyFor(const Url& url) const;

 private:
  // An address in IPv6 form; IPv4 addresses are mapped (::ffff:a.b.c.d).
  using Address = std::array<uint8_t, 16>;
  struct AddressRule {
    Address address;
    int prefixBits = 128;  // 128 for a single address
    std::string port;      // "" for any port
  };
  struct NameRule {
    std::string suffix;  // ".example.com"
    bool matchesItself = false;
    std::string port;  // "" for any port
  };

  bool bypass(const Url& url) const;

  std::optional<Proxy> http_;
  std::optional<Proxy> https_;
  bool httpsFromHttp_ = true;  // no https value: https_ copies http_
  bool cgi_ = false;
  bool bypassAll_ = false;
  std::vector<AddressRule> addressRules_;
  std::vector<NameRule> nameRules_;
};

}  // namespace hlsfetch
