

/*
 * Parses, checks, resolves and redacts URLs, and works out where the entries of a playlist are.
 * ParseUrl cuts a text into a Url, with helpers filling in the authority; ResolveReference
 * combines two parsed ones and String joins the parts again. A playlist entry takes the parsed
 * route first and falls back to ResolveLocation, which joins plain text and escapes more of it
 * each time utils::IsValidUrl refuses the result. PlaylistLocator prepares the base and the parsed
 * playlist once, in its constructor, for the Locate calls that follow.
 */
#include "base/url.h"

#include <algorithm>

#include "base/quote.h"
#include "base/utils.h"

namespace hlsfetch {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Only for a character that isHex accepted; others give a meaningless number. 'F' gives 70 - 65 +
// 10 = 15.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// The parameter is unsigned so that bytes from 0x80 up, negative as a signed char, do not count as
// below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Every "%" must start an escape of two hexadecimal digits.
Error checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first, so the digits are never read past the end: in "%4", i + 2 is 2
    // and the size is 2, which fails.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return Error::New("invalid URL escape " +
                        Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
    }
    i += 2;
  }
  return Error();
}

// "@" is allowed because parseAuthority splits at the last one, which leaves earlier ones in here.
// "%" passes the character test and is then judged by checkEscapes.
Error checkUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!isAlnum(c) && kAllowed.find(c) == std::string_view::npos) {
      return Error::New("invalid userinfo");
    }
  }
  return checkEscapes(s);
}

// Host names are checked loosely, the way servers and proxies see them in
// practice: anything that cannot confuse the request line is let through,
// and the resolver judges the rest.
Error checkHost(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"";
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error::New(
            "invalid URL escape " +
            Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      // Only escapes of non-ASCII bytes (international names) and of "%"
      // itself (IPv6 zone identifiers) make sense in a host.
      std::string_view esc = s.substr(i, 3);
      int byte = hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]);
      // "%C3" gives 12 * 16 + 3 = 195 and passes; "%41" gives 65, a plain ASCII letter, and is
      // refused.
      if (byte < 0x80 && esc != "%25") {
        return Error::New("invalid URL escape " + Quote(esc));
      }
      i += 2;
      continue;
    }
    // Raw bytes from 0x80 up pass, so a name typed in UTF-8 is accepted unescaped.
    if (!isAlnum(c) && static_cast<unsigned char>(c) < 0x80 &&
        kAllowed.find(c) == std::string_view::npos) {
      return Error::New("invalid character " + Quote(std::string(1, c)) +
                        " in host name");
    }
  }
  return Error();
}

// True for an empty text too, which lets "host:" through with an empty port.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), isDigit);
}

// Splits "host[:port]" into its parts.
Error parseHostPort(std::string_view hp, Url& u) {
  std::string_view host = hp;
  std::string_view port;
  if (!hp.empty() && hp[0] == '[') {
    // The last "]", as the location test reads it: a text that passes as a
    // URL there must parse here.
    size_t close = hp.rfind(']');
    if (close == std::string_view::npos) {
      return Error::New("missing ']' in host");
    }
    std::string_view after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !allDigits(after.substr(1))) {
        return Error::New("invalid port " + Quote(after) + " after host");
      }
      port = after.substr(1);
    }
    // The brackets stay part of the host, so compose can write it back as it is: "[::1]:8080"
    // gives the host "[::1]" and the port "8080".
    host = hp.substr(0, close + 1);
  } else if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    std::string_view after = hp.substr(colon);
    if (!allDigits(after.substr(1))) {
      return Error::New("invalid port " + Quote(after) + " after host");
    }
    port = after.substr(1);
    host = hp.substr(0, colon);
  }
  if (Error err = checkHost(host)) return err;
  u.host = host;
  u.port = port;
  return Error();
}

Error parseAuthority(std::string_view auth, Url& u) {
  u.hasAuthority = true;
  std::string_view hp = auth;
  // The last "@" splits, so "me@corp:pw@host" has the userinfo "me@corp:pw" and the host "host".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    if (Error err = checkUserinfo(userinfo)) return err;
    u.userinfo = userinfo;
    u.hasUserinfo = true;
    hp = auth.substr(at + 1);
  }
  return parseHostPort(hp, u);
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::string in(path);
  std::string out;
  auto popSegment = [&out] {
    // With no "/" left, `out` is emptied, so surplus ".." segments stop at the root instead of
    // failing.
    size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  // Each round shortens `in`: it drops a dot segment or moves one segment to `out`. For
  // "/a/b/../c", `out` grows to "/a/b", then "/../c" becomes "/c" and cuts `out` back to "/a", and
  // the result is "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.replace(0, 3, "/");
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.replace(0, 4, "/");
      popSegment();
    } else if (in == "/..") {
      in = "/";
      popSegment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search starts at 1 to pass over the segment's own leading "/". From 0 it would find
      // that one, move nothing and loop for ever.
      size_t next = in.find('/', 1);
      if (next == std::string::npos) next = in.size();
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(const Url& base, const std::string& refPath) {
  if (base.hasAuthority && base.path.empty()) return "/" + refPath;
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return refPath;
  // Everything after the base's last "/" is replaced: "/live/index.m3u8" and "seg.ts" give
  // "/live/seg.ts".
  return base.path.substr(0, slash + 1) + refPath;
}

void copyAuthority(const Url& from, Url& to) {
  to.hasAuthority = from.hasAuthority;
  to.userinfo = from.userinfo;
  to.hasUserinfo = from.hasUserinfo;
  to.host = from.host;
  to.port = from.port;
}

// The flags, not the texts, decide whether a delimiter is written, so "/a?" keeps its empty query.
// The port has no flag: "host:" comes back as "host".
std::string compose(const Url& u, bool withUserinfo) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (u.hasAuthority) {
    s += "//";
    if (withUserinfo && u.hasUserinfo) s += u.userinfo + "@";
    s += u.host;
    if (!u.port.empty()) s += ":" + u.port;
  }
  s += u.path;
  if (u.hasQuery) s += "?" + u.query;
  if (u.hasFragment) s += "#" + u.fragment;
  return s;
}

// `lower` must be in lower case already; only `s` is folded, and only its ASCII letters, whatever
// the locale.
bool equalsLower(std::string_view s, std::string_view lower) {
  return std::ranges::equal(s, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
}

// The scheme of `s` as written, or "" when it has none.
std::string_view schemeOf(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) return {};
  // Every character before the colon must fit a scheme: "data:x" has the scheme "data", while the
  // "/" in "a/b:c" means there is none.
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return s.substr(0, colon);
}

// "scheme://authority" of a URL that IsHttpUrl accepted.
std::string_view originOf(std::string_view url) {
  size_t start = schemeOf(url).size() + 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(0, end == std::string_view::npos ? url.size() : end);
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // High four bits first: "#" is 35 = 2 * 16 + 3 and becomes "%23".
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// `s` with every byte that a URL cannot hold where it stands
// percent-encoded. Well-formed escapes, "?" and the first "#" of the whole
// URL (`fragmentSeen` says whether the text before `s` holds one) stay.
std::string escapeLoose(std::string_view s, bool fragmentSeen) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool keep = isAlpha(c) || isDigit(c) ||
                std::string_view("-._~!$&'()*+,;=:@/?").find(c) !=
                    std::string_view::npos;
    if (c == '%') {
      // A well-formed escape is not encoded twice, while a stray "%" is: "a%20b" stays and "50%"
      // becomes "50%25".
      keep = i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
    } else if (c == '#' && !fragmentSeen) {
      // Keeps this "#" and marks the fragment as begun, so the next one is encoded: "a#b#c"
      // becomes "a#b%23c".
      keep = fragmentSeen = true;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Every byte but the unreserved ones percent-encoded: the last resort that
// turns any text into one path segment.
std::string escapeAll(std::string_view s) {
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isAlpha(ch) || isDigit(ch) || ch == '-' || ch == '.' || ch == '_' ||
        ch == '~') {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

bool IsHttpUrl(std::string_view s) {
  std::string_view scheme = schemeOf(s);
  return (equalsLower(scheme, "http") || equalsLower(scheme, "https")) &&
         utils::IsValidUrl(s);
}

std::string Url::String() const { return compose(*this, true); }

std::string Url::StringWithoutUserinfo() const { return compose(*this, false); }

std::expected<Url, Error> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (isControl(static_cast<unsigned char>(c))) {
      return std::unexpected(Error::New("invalid control character in URL"));
    }
  }
  Url u;
  std::string_view rest = text;
  // The fragment is cut off first, because a "?", "/" or ":" after the "#" belongs to it and must
  // not be read as a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (Error err = checkEscapes(fragment)) return std::unexpected(err);
    u.fragment = fragment;
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }

  if (!rest.empty() && rest[0] == ':') {
    return std::unexpected(Error::New("missing protocol scheme"));
  }
  if (!rest.empty() && isAlpha(rest[0])) {
    size_t i = 1;
    while (i < rest.size() && (isAlnum(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      u.scheme = rest.substr(0, i);
      // Setting bit 0x20 makes an ASCII letter lower case ("H" 0x48 to "h" 0x68). Digits and "+-."
      // stay as they are.
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](char c) { return c | (isAlpha(c) ? 0x20 : 0); });
      rest = rest.substr(i + 1);
    }
  }

  // The query may hold anything but control bytes: servers take it as is.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) slash = rest.size();
    if (Error err = parseAuthority(rest.substr(0, slash), u)) {
      return std::unexpected(err);
    }
    rest = rest.substr(slash);
  } else if (u.scheme.empty()) {
    // "a:b" would read as scheme "a"; a relative reference cannot have a
    // colon before its first "/".
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return std::unexpected(
          Error::New("first path segment in URL cannot contain colon"));
    }
  }
  if (Error err = checkEscapes(rest)) return std::unexpected(err);
  u.path = rest;
  return u;
}

// Follows RFC 3986 section 5.2.2: the first of scheme, authority, path and query that `ref` has
// decides. What comes before it is taken from `base`, what comes after it from `ref`.
Url ResolveReference(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.hasAuthority) {
    copyAuthority(ref, t);
    t.path = removeDotSegments(ref.path);
    t.query = ref.query;
    t.hasQuery = ref.hasQuery;
  } else {
    copyAuthority(base, t);
    // An empty path means the base's own document: on "/a?t=1", "?t=2" gives "/a?t=2", while "#x"
    // keeps the query and gives "/a?t=1#x".
    if (ref.path.empty()) {
      t.path = base.path;
      t.query = ref.hasQuery ? ref.query : base.query;
      t.hasQuery = ref.hasQuery || base.hasQuery;
    } else {
      t.path = removeDotSegments(ref.path[0] == '/' ? ref.path
                                                    : mergePaths(base, ref.path));
      t.query = ref.query;
      t.hasQuery = ref.hasQuery;
    }
  }
  // The base's fragment is never inherited, even when everything else is.
  t.fragment = ref.fragment;
  t.hasFragment = ref.hasFragment;
  return t;
}

// Malformed escapes are copied through, so this cannot fail: "50%" stays "50%". "+" stays a plus
// and does not become a space.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<Credentials> CredentialsOf(const Url& u) {
  if (!u.hasUserinfo) return std::nullopt;
  const std::string_view info = u.userinfo;
  const size_t colon = info.find(':');
  Credentials c;
  // Split first, decode after, so an escaped colon stays inside its part: "a%3Ab:c" is the user
  // "a:b" with the password "c". Without a colon, `colon` is npos and the whole text is the name.
  c.username = PercentDecode(info.substr(0, colon));
  if (colon != std::string_view::npos) c.password = PercentDecode(info.substr(colon + 1));
  return c;
}

namespace {

std::string redacted(std::string_view text) {
  // Works on the text itself rather than on a parsed URL, so that a URL
  // that fails to parse (and is shown in the parse error) keeps its
  // password hidden too.
  size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  if (slashes > 0) {
    std::string_view scheme = text.substr(0, slashes);
    // What stands before "//" must be a scheme with its colon; otherwise, as in the path "a//b",
    // the text is returned unchanged.
    bool isScheme = scheme.size() >= 2 && scheme.back() == ':' && isAlpha(scheme[0]) &&
                    std::all_of(scheme.begin() + 1, scheme.end() - 1, [](char c) {
                      return isAlnum(c) || c == '+' || c == '-' || c == '.';
                    });
    if (!isScheme) return std::string(text);
  }
  size_t begin = slashes + 2;
  std::string_view authority = text.substr(begin);
  // Ends the authority at "?" and "#" too, so that an "@" in a query is not taken for the end of a
  // userinfo.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text);
  out.replace(begin + colon + 1, at - colon - 1, "***");
  return out;
}

}  // namespace

std::string RedactUrl(std::string_view text) { return Printable(redacted(text)); }

std::string ResolveLocation(std::string_view base, std::string_view uri) {
  if (IsHttpUrl(uri)) return std::string(uri);
  // A base that is no http(s) URL is joined as plain text, with no "/" added and nothing escaped.
  if (!IsHttpUrl(base)) return std::string(base) + std::string(uri);

  // A remote base: whatever the URI says, the result is a URL of a server,
  // never a local path.
  std::string prefix;
  if (uri.starts_with("//")) {
    // "//cdn/x" names its own host and takes only the scheme from the base, with the colon that
    // schemeOf leaves out.
    prefix = std::string(schemeOf(base)) + ":";
  } else if (uri.starts_with("/")) {
    prefix = originOf(base);
  } else {
    prefix = base;
  }
  std::string url = prefix + std::string(uri);
  if (utils::IsValidUrl(url)) return url;
  // A "#" already in the prefix begins the URL's fragment, so one in `uri` must then be encoded.
  url = prefix + escapeLoose(uri, prefix.find('#') != std::string::npos);
  if (utils::IsValidUrl(url)) return url;
  // Here the base's directory is given up: the whole `uri` becomes one segment below the origin,
  // with "/" written as "%2F".
  return std::string(originOf(base)) + "/" + escapeAll(uri);
}

std::string BaseOfUrl(std::string_view url) {
  if (!IsHttpUrl(url)) return "";
  // By text, not by recomposing the parsed URL, so that what the location
  // test accepted stays as written: "?" and "#" cannot stand unescaped
  // before the query in an http(s) URL.
  std::string_view head = url.substr(0, url.find_first_of("?#"));
  const size_t authority = schemeOf(url).size() + 3;
  size_t slash = head.find('/', authority);
  std::string base;
  if (slash == std::string_view::npos) {
    base = std::string(head) + "/";
  } else {
    base = std::string(head.substr(0, head.rfind('/') + 1));
  }
  if (IsHttpUrl(base)) return base;
  // Whatever the path-only base would break, the plain text rule keeps.
  return std::string(url.substr(0, url.rfind('/') + 1));
}

namespace {

std::string resolveAgainst(const std::string& base, const std::optional<Url>& playlist,
                           std::string_view uri) {
  // A URI with a scheme of its own does not take the parsed route: ResolveLocation returns an
  // http(s) one as written and appends any other to the base.
  if (!schemeOf(uri).empty()) return ResolveLocation(base, uri);
  auto ref = ParseUrl(uri);
  if (ref && playlist) {
    std::string url = ResolveReference(*playlist, *ref).String();
    // A playlist that parsed but is not an http(s) URL, such as a local path, fails this test and
    // falls through to the text rule.
    if (IsHttpUrl(url)) return url;
  }
  // What does not parse as a reference is escaped onto the base.
  return ResolveLocation(base, uri);
}

// Drops the parse error: without a parsed playlist, resolveAgainst still has the text base to work
// with.
std::optional<Url> parsedOrNone(std::string_view url) {
  auto parsed = ParseUrl(url);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::string ResolveAgainstPlaylist(std::string_view playlistUrl, std::string_view uri) {
  return resolveAgainst(BaseOfUrl(playlistUrl), parsedOrNone(playlistUrl), uri);
}

std::string LocateInPlaylist(const std::string& playlistURL, const std::string& baseURL,
                             std::string_view uri) {
  // The playlist's own address wins; `baseURL` counts only when there is none.
  if (!playlistURL.empty()) return ResolveAgainstPlaylist(playlistURL, uri);
  return ResolveLocation(baseURL, uri);
}

PlaylistLocator::PlaylistLocator(std::string playlistURL, std::string baseURL)
    : playlistURL_(std::move(playlistURL)), baseURL_(std::move(baseURL)) {
  // Done once here, so that a playlist of many segments is not parsed again for each.
  if (!playlistURL_.empty()) {
    base_ = BaseOfUrl(playlistURL_);
    playlist_ = parsedOrNone(playlistURL_);
  }
}

std::string PlaylistLocator::Locate(std::string_view uri) const {
  // Must choose as LocateInPlaylist does, so that both give the same address for the same entry.
  if (!playlistURL_.empty()) return resolveAgainst(base_, playlist_, uri);
  return ResolveLocation(baseURL_, uri);
}

}  // namespace hlsfetch
