#include "net/redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace hlsfetch {
namespace {

// What FollowRedirect makes of a response to `from`: "final",
// "follow <url> referer <referer, or - for none>" or "error: <message>".
std::string outcome(const std::string& from, long status, const std::string& location,
                    int request = 1) {
  auto url = ParseUrl(from);
  if (!url) return "bad test URL " + from;
  auto next = FollowRedirect(*url, from, status, location, request);
  if (!next) return "error: " + next.error().message();
  if (!*next) return "final";
  const Hop& hop = **next;
  return "follow " + hop.shown + " referer " + (hop.referer.empty() ? "-" : hop.referer);
}

TEST(RedirectTest, StatusesAndLocations) {
  static const struct {
    const char* from;
    long status;
    const char* location;  // "" for no Location field
    const char* want;
  } cases[] = {
      // Only five statuses redirect; a Location elsewhere means nothing.
      {"http://h/a", 200, "/b", "final"},
      {"http://h/a", 300, "/b", "final"},
      {"http://h/a", 304, "/b", "final"},
      {"http://h/a", 404, "/b", "final"},
      {"http://h/a", 301, "/b", "follow http://h/b referer http://h/a"},
      {"http://h/a", 302, "/b", "follow http://h/b referer http://h/a"},
      {"http://h/a", 303, "/b", "follow http://h/b referer http://h/a"},
      {"http://h/a", 307, "/b", "follow http://h/b referer http://h/a"},
      {"http://h/a", 308, "/b", "follow http://h/b referer http://h/a"},
      // Without a Location, 307 and 308 are answers in their own right.
      {"http://h/a", 301, "", "error: Get \"http://h/a\": 301 response missing Location header"},
      {"http://h/a", 302, "", "error: Get \"http://h/a\": 302 response missing Location header"},
      {"http://h/a", 303, "", "error: Get \"http://h/a\": 303 response missing Location header"},
      {"http://h/a", 307, "", "final"},
      {"http://h/a", 308, "", "final"},
      // References resolve against the redirecting URL.
      {"http://h/dir/a?q=1", 302, "b", "follow http://h/dir/b referer http://h/dir/a?q=1"},
      {"http://h/dir/a", 302, "../b?x", "follow http://h/b?x referer http://h/dir/a"},
      {"http://h/dir/a", 302, "?x", "follow http://h/dir/a?x referer http://h/dir/a"},
      {"http://h/a", 302, "//other:8080/x", "follow http://other:8080/x referer http://h/a"},
      {"https://h/a", 302, "//other/x", "follow https://other/x referer https://h/a"},
      // The Referer never carries a fragment or user information; the next
      // URL keeps the user information of a relative Location.
      {"http://h/a#part", 302, "/b", "follow http://h/b referer http://h/a"},
      {"http://u:p@h/a", 302, "/b", "follow http://u:p@h/b referer http://h/a"},
      // None from https to http; every other pair of schemes keeps it.
      {"https://h/a", 302, "http://h/b", "follow http://h/b referer -"},
      {"https://h/a", 302, "https://h/b", "follow https://h/b referer https://h/a"},
      {"http://h/a", 302, "https://h/b", "follow https://h/b referer http://h/a"},
      {"http://h/a", 302, "http://h/b", "follow http://h/b referer http://h/a"},
      // Any scheme is followed here; the next request refuses the others.
      {"http://h/a", 302, "ftp://h/b", "follow ftp://h/b referer http://h/a"},
      // A Location that does not parse ends the chain; passwords stay hidden.
      {"http://h/a", 302, "http://[::1",
       "error: Get \"http://h/a\": failed to parse Location header \"http://[::1\": missing ']' "
       "in host"},
      {"http://u:pw@h/a", 302, "http://v:secret@h/%zz",
       "error: Get \"http://u:***@h/a\": failed to parse Location header "
       "\"http://v:***@h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.from, c.status, c.location), c.want)
        << c.from << " " << c.status << " " << c.location;
  }
}

TEST(RedirectTest, TenRequestsAtMost) {
  // The 9th request may still redirect; the 10th may not, and the error
  // names the Location as it was received.
  EXPECT_EQ(outcome("http://h/9", 302, "/10", 9), "follow http://h/10 referer http://h/9");
  EXPECT_EQ(outcome("http://h/10", 302, "/11", 10),
            "error: Get \"/11\": stopped after 10 redirects");
  EXPECT_EQ(outcome("http://h/10", 301, "http://u:secret@h/11", 10),
            "error: Get \"http://u:***@h/11\": stopped after 10 redirects");
  // A final answer is final whatever its place in the chain.
  EXPECT_EQ(outcome("http://h/10", 200, "", 10), "final");
  EXPECT_EQ(outcome("http://h/10", 307, "", 10), "final");
}

// A site's credentials given as header fields stay with that site: a hop to
// another scheme, host or port leaves them out, the other fields go along.
TEST(RedirectTest, HeadersForRequest) {
  const HeaderFields given = {{"Authorization", "Bearer t"}, {"X-Trace", "1"},
                              {"cookie", "s=1"},            {"Host", "site"},
                              {"Referer", "https://site/"}};
  const HeaderFields portable = {{"X-Trace", "1"}, {"Referer", "https://site/"}};
  static const struct {
    const char* first;
    const char* url;
    bool all;
  } cases[] = {
      {"http://a.example/x", "http://a.example/y?z", true},
      {"http://a.example/x", "http://A.EXAMPLE/y", true},
      {"http://a.example/x", "http://a.example:80/y", true},
      {"https://a.example/x", "https://a.example:443/y", true},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/y", true},
      {"http://a.example/x", "http://b.example/x", false},
      {"http://a.example/x", "http://sub.a.example/x", false},
      {"http://127.0.0.1:8080/x", "http://localhost:8080/x", false},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8081/x", false},
      {"http://a.example/x", "https://a.example/x", false},
  };
  for (const auto& c : cases) {
    auto first = ParseUrl(c.first);
    auto url = ParseUrl(c.url);
    ASSERT_TRUE(first && url) << c.first << " " << c.url;
    EXPECT_EQ(HeadersForRequest(given, *first, *url), c.all ? given : portable)
        << c.first << " -> " << c.url;
  }
  // A run that names no site has none that its credentials go to.
  auto url = ParseUrl("http://a.example/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(HeadersForRequest(given, std::optional<Url>(), *url), portable);
}

}  // namespace
}  // namespace hlsfetch
