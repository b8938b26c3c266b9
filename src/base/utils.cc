#include "base/utils.h"

namespace hlsfetch::utils {

namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isIn(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != set.npos;
}

// True when every "%" in `s` starts an escape of two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (unsigned char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The user information before the last "@" of an authority.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isAlpha(c) && !isDigit(c) && !isIn(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return validEscapes(s);
}

// Host and port together, as they stand in the authority.
bool validHostPort(std::string_view host) {
  if (host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == host.npos) return false;
    std::string_view colonPort = host.substr(close + 1);
    if (!colonPort.empty() && (colonPort.front() != ':' || !allDigits(colonPort.substr(1)))) {
      return false;
    }
  } else if (size_t colon = host.rfind(':'); colon != host.npos) {
    if (!allDigits(host.substr(colon + 1))) return false;
  }
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
      // A host may only escape bytes that are not ASCII, so that an escape
      // never hides a character that changes how the host reads; "%25" is
      // the one exception, the separator of an IPv6 zone.
      bool high = !(host[i + 1] >= '0' && host[i + 1] <= '7');
      if (!high && host.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    if (c >= 0x80 || isAlpha(c) || isDigit(c)) continue;
    if (!isIn(c, "-._~!$&'()*+,;=:[]<>\"")) return false;
  }
  return true;
}

}  // namespace

bool IsValidUrl(std::string_view str) {
  for (unsigned char c : str) {
    if (c < 0x20 || c == 0x7F) return false;
  }

  std::string_view rest = str;
  if (size_t hash = rest.find('#'); hash != rest.npos) {
    if (!validEscapes(rest.substr(hash + 1))) return false;
    rest = rest.substr(0, hash);
  }

  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (rest.empty() || !isAlpha(rest.front())) return false;
  size_t i = 1;
  while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || isIn(rest[i], "+-."))) ++i;
  if (i == rest.size() || rest[i] != ':') return false;
  rest = rest.substr(i + 1);

  // The query may hold anything.
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == rest.npos ? std::string_view() : rest.substr(slash);
  if (!validEscapes(path)) return false;

  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != authority.npos) {
    if (!validUserinfo(authority.substr(0, at))) return false;
    host = authority.substr(at + 1);
  }
  return !host.empty() && validHostPort(host);
}

int64_t Floor0(int64_t x, int64_t m) { return ((x - 1) / m) * m; }

}  // namespace hlsfetch::utils
