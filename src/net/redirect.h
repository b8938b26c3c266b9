#pragma once

// Redirects: which responses redirect, where they lead, which Referer the
// next request carries and when a chain gives up. Pure functions: the
// client does the requests.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "net/head.h"

namespace hlsfetch {

// The first request and up to 9 redirected ones.
inline constexpr int kMaxRequests = 10;

// 301, 302, 303, 307 and 308: the statuses that send the client elsewhere.
bool IsRedirect(long status);

// `Get "<url>": <cause>`, the form of every error of a request; the URL's
// password, if any, shows as "***".
Error RequestError(std::string_view url, const Error& cause);

// The request that a redirect leads to.
struct Hop {
  Url url;              // the Location resolved against the redirecting URL
  std::string shown;    // url as errors about the request name it
  std::string referer;  // "" for no Referer
};

// What the response to the `request`th request of a chain (1 for the
// first) for `url` means, given its status and its Location field ("" when
// there is none). `shown` is `url` as errors name it: the text the caller
// gave for the first request.
//   - nullopt: this is the final response: its status does not redirect, or
//     it is a 307 or 308 without a Location.
//   - a Hop: the next request. The Referer is `url` without its user
//     information and fragment, or none from an https page to an http one
//     (it would carry the secure URL in clear text).
//   - an error, as RequestError shows it: "<status> response missing
//     Location header" (301, 302, 303), "stopped after 10 redirects" when
//     the 10th request redirects (named by its Location as received), or
//     "failed to parse Location header \"<location>\": <cause>".
// Where the Hop leads is not checked here: the next request's own checks
// refuse a scheme other than http and https.
std::expected<std::optional<Hop>, Error> FollowRedirect(const Url& url, std::string_view shown,
                                                        long status, std::string_view location,
                                                        int request);

// The fields of `given` (the caller's own header fields) that go with a
// request for `url` in a chain that began at `first`: all of them on the
// first URL's scheme, host and port; elsewhere all but Authorization,
// Cookie and Host, which belong to that site alone.
HeaderFields HeadersForRequest(const HeaderFields& given, const Url& first, const Url& url);
// The same for the requests of a run whose credentials belong to `site`
// (none: to no site at all), wherever a chain began.
HeaderFields HeadersForRequest(const HeaderFields& given, const std::optional<Url>& site,
                               const Url& url);

}  // namespace hlsfetch
