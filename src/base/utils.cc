#include "base/utils.h"

#include "base/url.h"

namespace hlsfetch::utils {

bool IsValidUrl(std::string_view str) {
  // A URL is what ParseUrl takes, with a scheme and an authority...
  auto u = ParseUrl(str);
  if (!u || u->scheme.empty() || !u->hasAuthority) return false;
  if (!u->host.empty() || !u->port.empty()) return true;
  // ...whose host and port, as written, are not empty: "h://:" has them.
  std::string_view rest = str.substr(str.find("//") + 2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return !rest.substr(rest.rfind('@') + 1).empty();
}

int64_t Floor0(int64_t x, int64_t m) { return ((x - 1) / m) * m; }

}  // namespace hlsfetch::utils
