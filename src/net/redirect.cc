
/*
 * Works out what a response means for a chain of requests: it is final, it leads to another hop,
 * or it ends in an error. The caller does the requests, counts them and passes the count in. For
 * each request, HeadersForRequest then picks the caller's header fields that may go to that URL.
 */
#include "net/redirect.h"

#include "base/quote.h"

namespace hlsfetch {

namespace {

// The port a URL reaches, its scheme's default when it names none.
std::string_view portOf(const Url& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

bool sameSite(const Url& a, const Url& b) {
  return a.scheme == b.scheme && EqualFold(a.host, b.host) && portOf(a) == portOf(b);
}

std::string refererFor(const Url& u) {
  Url r = u;
  r.hasFragment = false;
  r.fragment.clear();
  return r.StringWithoutUserinfo();
}

}  // namespace

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

Error RequestError(std::string_view url, const Error& cause) {
  return Error::Wrap("Get " + Quote(RedactUrl(url)), cause);
}

std::expected<std::optional<Hop>, Error> FollowRedirect(const Url& url, std::string_view shown,
                                                        long status, std::string_view location,
                                                        int request) {
  if (!IsRedirect(status)) return std::nullopt;
  // Tested before the request limit, so a tenth response that is a 302 without a Location reports
  // the missing header, and a 307 without one is still final.
  if (location.empty()) {
    if (status == 307 || status == 308) return std::nullopt;
    return std::unexpected(RequestError(
        shown, Error::New(std::to_string(status) + " response missing Location header")));
  }
  // Request 9 may still lead to a tenth. Standing before the parsing, this names the Location as
  // received, even a malformed one.
  if (request >= kMaxRequests) {
    return std::unexpected(RequestError(location, Error::New("stopped after 10 redirects")));
  }
  auto next = ParseUrl(location);
  if (!next) {
    return std::unexpected(RequestError(
        shown, Error::Wrap("failed to parse Location header " + Quote(RedactUrl(location)),
                           next.error())));
  }
  Hop hop;
  hop.url = ResolveReference(url, *next);
  // Keeps any password in the text; RequestError masks it when an error is made.
  hop.shown = hop.url.String();
  // No Referer from a secure page to an insecure one: it would leak the
  // https URL in clear text.
  if (!(url.scheme == "https" && hop.url.scheme == "http")) hop.referer = refererFor(url);
  return hop;
}

HeaderFields HeadersForRequest(const HeaderFields& given, const Url& first, const Url& url) {
  // The explicit optional selects the overload below; passing `first` itself would call this
  // function again without end.
  return HeadersForRequest(given, std::optional<Url>(first), url);
}

HeaderFields HeadersForRequest(const HeaderFields& given, const std::optional<Url>& site,
                               const Url& url) {
  // Without a site nothing matches, so the three fields are dropped for any URL.
  if (site && sameSite(*site, url)) return given;
  HeaderFields out;
  for (const auto& field : given) {
    const std::string& name = field.first;
    // Field names are matched in any case, so "cookie" is dropped like "Cookie". The fields that
    // remain keep their order.
    if (EqualFold(name, "Authorization") || EqualFold(name, "Cookie") || EqualFold(name, "Host")) {
      continue;
    }
    out.push_back(field);
  }
  return out;
}

}  // namespace hlsfetch
