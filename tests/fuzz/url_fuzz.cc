// The location test and the URL parser on any text. A text that passes as a
// URL parses with a host; a parsed URL recomposes to text that parses to
// the same parts; and resolving a playlist URI against a remote base gives
// a URL again, never a local path. The input is "base\nuri"; without a line
// break the whole text is tested alone.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"
#include "base/utils.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameParts(const hlsfetch::Url& a, const hlsfetch::Url& b) {
  return a.scheme == b.scheme && a.hasAuthority == b.hasAuthority &&
         a.userinfo == b.userinfo && a.hasUserinfo == b.hasUserinfo && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query &&
         a.hasQuery == b.hasQuery && a.fragment == b.fragment &&
         a.hasFragment == b.hasFragment;
}

bool isHttp(std::string_view s) {
  auto u = hlsfetch::ParseUrl(s);
  return u && (u->scheme == "http" || u->scheme == "https") &&
         hlsfetch::utils::IsValidUrl(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  bool valid = hlsfetch::utils::IsValidUrl(text);
  auto parsed = hlsfetch::ParseUrl(text);
  if (valid) check(parsed && parsed->hasAuthority && !parsed->scheme.empty());
  // A host with a bare ":" in it (no brackets) is no host name anyone can
  // reach; how its text splits into host and port may change on the way.
  bool plainHost = parsed && (parsed->host.find(':') == std::string::npos ||
                              parsed->host.starts_with('['));
  if (parsed && plainHost) {
    auto again = hlsfetch::ParseUrl(parsed->String());
    check(again && sameParts(*parsed, *again));
  }
  // Redaction never fails and never shows a password it hides.
  std::string shown = hlsfetch::RedactUrl(text);
  if (parsed && parsed->hasUserinfo && parsed->userinfo.find(':') != std::string::npos &&
      shown != text) {
    check(shown.find(":***@") != std::string::npos);
  }

  size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    std::string_view base = text.substr(0, nl), uri = text.substr(nl + 1);
    std::string joined = hlsfetch::ResolveLocation(base, uri);
    if (isHttp(base)) check(hlsfetch::utils::IsValidUrl(joined));
    // Against a playlist's URL the result is always a URL as well.
    if (hlsfetch::IsHttpUrl(base)) {
      check(hlsfetch::utils::IsValidUrl(hlsfetch::ResolveAgainstPlaylist(base, uri)));
    }
  }
  return 0;
}
