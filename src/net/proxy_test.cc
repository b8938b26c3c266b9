/*
 * Checks which proxy ProxyConfig picks, using tables of settings, a URL and the expected result.
 * Settings come from a map instead of the process environment, so the cases do not affect one
 * another. configOf builds the config and choice flattens the answer, whether proxy, direct or
 * error, into one string that a table row can spell out.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace hlsfetch {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda holds env by reference, which is enough because FromLookup makes its lookups before
// it returns and does not keep the function.
ProxyConfig configOf(const Env& env) {
  return ProxyConfig::FromLookup([&env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

// "direct", the proxy as "scheme://[user:password@]host:port", or
// "error: <message>".
std::string choice(const ProxyConfig& config, const std::string& url) {
  // No row expects this text, so a mistyped URL in a table shows up as a failed comparison.
  auto u = ParseUrl(url);
  if (!u) return "bad test URL";
  auto p = config.ProxyFor(*u);
  // The result has two layers: the outer one is empty for an error, the inner one for a direct
  // connection. Both must be tested before the double dereference below.
  if (!p) return "error: " + p.error().message();
  if (!*p) return "direct";
  const Proxy& proxy = **p;
  // The name and password are printed decoded, so "u%40x:p%3Aw" appears as "u@x:p:w". A name
  // without a password still gets its colon, as in "u:@p:1".
  std::string creds =
      proxy.hasCredentials ? proxy.username + ":" + proxy.password + "@" : "";
  return proxy.scheme + "://" + creds + proxy.host + ":" + proxy.port;
}

// Covers the choice of variable, the fallback from https to http, and the reading of the value
// itself. The last row sets a good HTTP_PROXY beside an HTTPS_PROXY that does not parse and
// expects "direct": the fallback is for an absent value, not a bad one.
TEST(ProxyTest, ChoosesFromVariables) {
  static const struct {
    Env env;
    const char* url;
    const char* want;
  } cases[] = {
      {{}, "http://example.com/", "direct"},
      {{{"HTTP_PROXY", "proxy:3128"}}, "http://example.com/", "http://proxy:3128"},
      // https falls back to the http proxy when no https proxy is set.
      {{{"HTTP_PROXY", "proxy:3128"}}, "https://example.com/", "http://proxy:3128"},
      {{{"HTTP_PROXY", "h1:1"}, {"HTTPS_PROXY", "https://h2"}}, "https://e/", "https://h2:443"},
      {{{"HTTP_PROXY", "h1:1"}, {"HTTPS_PROXY", "https://h2"}}, "http://e/", "http://h1:1"},
      {{{"HTTPS_PROXY", "h2:2"}}, "http://e/", "direct"},
      {{{"http_proxy", "low:8080"}}, "http://e/", "http://low:8080"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "low:8080"}}, "http://e/", "http://low:8080"},
      {{{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:2"}}, "http://e/", "http://up:1"},
      {{{"https_proxy", "s:1"}}, "https://e/", "http://s:1"},
      {{{"HTTPS_PROXY", "s:1"}, {"https_proxy", "t:2"}}, "https://e/", "http://s:1"},
      // Default ports by proxy scheme; a value without a usable scheme
      // gets "http://" in front.
      {{{"HTTP_PROXY", "http://p"}}, "http://e/", "http://p:80"},
      {{{"HTTP_PROXY", "socks5://s"}}, "http://e/", "socks5://s:1080"},
      {{{"HTTP_PROXY", "HTTPS://p:8443/ignored"}}, "http://e/", "https://p:8443"},
      {{{"HTTP_PROXY", "localhost:3128"}}, "http://e/", "http://localhost:3128"},
      {{{"HTTP_PROXY", "1.2.3.4:8080"}}, "http://e/", "http://1.2.3.4:8080"},
      {{{"HTTP_PROXY", "[::1]:8080"}}, "http://e/", "http://[::1]:8080"},
      {{{"HTTP_PROXY", "http://u%40x:p%3Aw@p:1"}}, "http://e/", "http://u@x:p:w@p:1"},
      {{{"HTTP_PROXY", "u@p:1"}}, "http://e/", "http://u:@p:1"},
      // Values that never parse are ignored.
      {{{"HTTP_PROXY", "bad host:1"}}, "http://e/", "direct"},
      {{{"HTTP_PROXY", "http://"}}, "http://e/", "direct"},
      {{{"HTTP_PROXY", "p:1"}, {"HTTPS_PROXY", "bad host:1"}}, "https://e/", "direct"},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
    // The settings and URL are added to the failure message because the rows have no names.
    EXPECT_EQ(choice(configOf(c.env), c.url), c.want) << env << c.url;
  }
}

TEST(ProxyTest, LoopbackNeverProxied) {
  ProxyConfig config = configOf({{"HTTP_PROXY", "p:1"}});
  static const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://localhost/", "direct"},
      {"https://LocalHost:8443/", "direct"},
      {"http://127.0.0.1/", "direct"},
      {"http://127.200.0.9:81/", "direct"},
      {"http://[::1]:8080/", "direct"},
      {"http://[::ffff:127.0.0.1]/", "direct"},
      // Spellings that only a resolver maps to loopback are names here.
      {"http://localhost./", "http://p:1"},
      {"http://127.1/", "http://p:1"},
      {"http://sub.localhost/", "http://p:1"},
      {"http://128.0.0.1/", "http://p:1"},
      {"http://[::2]/", "http://p:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choice(config, c.url), c.want) << c.url;
  }
}

// Each row pairs one NO_PROXY value with a URL that it should or should not exempt. A port in an
// entry is compared with the URL's effective port: "[2001:db8::1]:443" exempts the https URL, but
// the http one has port 80 and is proxied. The "::ffff:0:0/96" row shows that IPv4 hosts are
// matched in mapped form, where that prefix covers them all.
TEST(ProxyTest, NoProxyExceptions) {
  static const struct {
    const char* noProxy;
    const char* url;
    const char* want;
  } cases[] = {
      {"*", "http://example.com/", "direct"},
      {"example.com", "http://example.com/", "direct"},
      {"example.com", "http://www.example.com/", "direct"},
      {"example.com", "http://notexample.com/", "http://p:1"},
      {".example.com", "http://example.com/", "http://p:1"},
      {".example.com", "http://a.b.example.com/", "direct"},
      {"*.example.com", "http://example.com/", "http://p:1"},
      {"*.example.com", "http://www.example.com/", "direct"},
      {" Example.COM , other", "http://EXAMPLE.com/", "direct"},
      {"a.test,,b.test", "http://b.test/", "direct"},
      {"example.com:8080", "http://example.com:8080/", "direct"},
      {"example.com:8080", "http://example.com/", "http://p:1"},
      {"example.com:443", "https://example.com/", "direct"},
      {"10.0.0.0/8", "http://10.1.2.3/", "direct"},
      {"10.0.0.0/8", "http://11.0.0.1/", "http://p:1"},
      {"192.168.1.1", "http://192.168.1.1:9/", "direct"},
      {"192.168.1.1", "http://192.168.1.2/", "http://p:1"},
      {"192.168.1.1:80", "http://192.168.1.1/", "direct"},
      {"192.168.1.1:80", "http://192.168.1.1:81/", "http://p:1"},
      {"2001:db8::/32", "http://[2001:db8::1]/", "direct"},
      {"2001:db8::/32", "http://[2001:db9::1]/", "http://p:1"},
      {"2001:db8::1", "http://[2001:DB8:0:0::1]/", "direct"},
      {"[2001:db8::1]:443", "https://[2001:db8::1]/", "direct"},
      {"[2001:db8::1]:443", "http://[2001:db8::1]/", "http://p:1"},
      {"::ffff:0:0/96", "http://1.2.3.4/", "direct"},
      {"1.2.3.4/33", "http://1.2.3.4/", "http://p:1"},  // not a range: ignored
  };
  for (const auto& c : cases) {
    // Both proxies are set, so "direct" can only mean that the exception matched, whichever scheme
    // the row uses.
    ProxyConfig config = configOf({{"HTTP_PROXY", "p:1"}, {"HTTPS_PROXY", "p:1"},
                                   {"NO_PROXY", c.noProxy}});
    EXPECT_EQ(choice(config, c.url), c.want) << c.noProxy << " " << c.url;
  }
  // The lower-case spelling, when the upper-case one is not set.
  EXPECT_EQ(choice(configOf({{"HTTP_PROXY", "p:1"}, {"no_proxy", "e"}}), "http://e/"),
            "direct");
  // The two spellings are not merged: NO_PROXY is set to "x", so the "e" in no_proxy is never read
  // and the host is proxied.
  EXPECT_EQ(choice(configOf({{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "x"}, {"no_proxy", "e"}}),
                   "http://e/"),
            "http://p:1");
}

// Every row runs with REQUEST_METHOD set. The second is refused although its URL is https, because
// the proxy it would use came from HTTP_PROXY; the third has an HTTPS_PROXY value and goes
// through. The last three never get as far as using a proxy, so there is nothing to refuse.
TEST(ProxyTest, RequestMethodRefusesHttpProxyValue) {
  const char* kRefused =
      "error: refusing to use the HTTP_PROXY value: REQUEST_METHOD is set";
  static const struct {
    Env env;
    const char* url;
    const char* want;
  } cases[] = {
      {{{"HTTP_PROXY", "p:1"}}, "http://e/", kRefused},
      {{{"HTTP_PROXY", "p:1"}}, "https://e/", kRefused},
      {{{"HTTP_PROXY", "p:1"}, {"HTTPS_PROXY", "s:2"}}, "https://e/", "http://s:2"},
      {{{"HTTP_PROXY", "p:1"}}, "http://localhost/", "direct"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "e"}}, "http://e/", "direct"},
      {{}, "http://e/", "direct"},
  };
  for (const auto& c : cases) {
    // The table is const, so the variable is added to a copy.
    Env env = c.env;
    env["REQUEST_METHOD"] = "GET";
    EXPECT_EQ(choice(configOf(env), c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace hlsfetch
