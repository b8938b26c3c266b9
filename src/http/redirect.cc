/*
 * Decides from one response's status and Location whether another request must follow. An empty
 * optional means the response is final, a Hop describes the next request, and an error comes back
 * already wrapped. No state is kept between calls, so the caller passes in the request count.
 */
#include "http/redirect.h"

#include "quote.h"

namespace hlsfetch {

namespace {

// The fragment and any user name or password stay out of the Referer sent to the next server.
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
  if (location.empty()) {
    // Without a Location, 307 and 308 are final responses, while 301, 302 and 303 are errors.
    if (status == 307 || status == 308) return std::nullopt;
    return std::unexpected(RequestError(
        shown, Error::New(std::to_string(status) + " response missing Location header")));
  }
  // Tested before parsing, so at the limit even a malformed Location reports the limit.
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
  hop.shown = hop.url.String();
  // No Referer from a secure page to an insecure one: it would leak the
  // https URL in clear text.
  if (!(url.scheme == "https" && hop.url.scheme == "http")) hop.referer = refererFor(url);
  return hop;
}

}  // namespace hlsfetch
