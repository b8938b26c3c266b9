#include "base/url.h"

#include <gtest/gtest.h>

#include "base/utils.h"

namespace hlsfetch {
namespace {

TEST(UrlTest, ParseComponents) {
  static const struct {
    const char* text;
    const char* scheme;
    const char* userinfo;  // nullptr: none
    const char* host;      // nullptr: no authority
    const char* port;
    const char* path;
    const char* query;     // nullptr: none
    const char* fragment;  // nullptr: none
  } cases[] = {
      {"http://u:p@example.com:8080/a/b?x=1#frag", "http", "u:p", "example.com",
       "8080", "/a/b", "x=1", "frag"},
      {"HTTPS://Example.COM", "https", nullptr, "Example.COM", "", "", nullptr, nullptr},
      {"http://[::1]:80/x", "http", nullptr, "[::1]", "80", "/x", nullptr, nullptr},
      {"http://[:1]:1]:/fil", "http", nullptr, "[:1]:1]", "", "/fil", nullptr, nullptr},
      {"http://h:/", "http", nullptr, "h", "", "/", nullptr, nullptr},
      {"http://a@b@h/", "http", "a@b", "h", "", "/", nullptr, nullptr},
      {"seg-1.ts", "", nullptr, nullptr, "", "seg-1.ts", nullptr, nullptr},
      {"//cdn.example/k?id=3", "", nullptr, "cdn.example", "", "/k", "id=3", nullptr},
      {"../key.bin", "", nullptr, nullptr, "", "../key.bin", nullptr, nullptr},
      // The query may hold anything printable, even a bad escape.
      {"http://h/a%20b?q=%zz x", "http", nullptr, "h", "", "/a%20b", "q=%zz x", nullptr},
      {"ftp://h/x", "ftp", nullptr, "h", "", "/x", nullptr, nullptr},
      {"file:///C:/x.m3u8", "file", nullptr, "", "", "/C:/x.m3u8", nullptr, nullptr},
      {"mailto:a@b", "mailto", nullptr, nullptr, "", "a@b", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->hasUserinfo, c.userinfo != nullptr) << c.text;
    EXPECT_EQ(u->userinfo, c.userinfo ? c.userinfo : "") << c.text;
    EXPECT_EQ(u->hasAuthority, c.host != nullptr) << c.text;
    EXPECT_EQ(u->host, c.host ? c.host : "") << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->hasQuery, c.query != nullptr) << c.text;
    EXPECT_EQ(u->query, c.query ? c.query : "") << c.text;
    EXPECT_EQ(u->hasFragment, c.fragment != nullptr) << c.text;
    EXPECT_EQ(u->fragment, c.fragment ? c.fragment : "") << c.text;
  }
}

TEST(UrlTest, StringRecomposes) {
  static const struct {
    const char* text;
    const char* string;
    const char* withoutUserinfo;
  } cases[] = {
      {"http://u:p@h:1/a?b#c", "http://u:p@h:1/a?b#c", "http://h:1/a?b#c"},
      {"HTTP://h/", "http://h/", "http://h/"},
      {"http://h?", "http://h?", "http://h?"},
      {"http://h:/x", "http://h/x", "http://h/x"},
      {"rel/x?q", "rel/x?q", "rel/x?q"},
      {"file:///x", "file:///x", "file:///x"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(u->String(), c.string) << c.text;
    EXPECT_EQ(u->StringWithoutUserinfo(), c.withoutUserinfo) << c.text;
  }
}

TEST(UrlTest, ParseErrors) {
  static const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"http://h/a%zz", "invalid URL escape \"%zz\""},
      {"http://h/a%4", "invalid URL escape \"%4\""},
      {"http://h/#x%", "invalid URL escape \"%\""},
      {"http://u%g0@h/", "invalid URL escape \"%g0\""},
      {"http://h%41/", "invalid URL escape \"%41\""},
      {"http://h:8x/", "invalid port \":8x\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[::1/x", "missing ']' in host"},
      {"http://h h/", "invalid character \" \" in host name"},
      {"http://h\\x/", "invalid character \"\\\\\" in host name"},
      {"http://u\\x@h/", "invalid userinfo"},
      {":foo", "missing protocol scheme"},
      {" http://h/", "first path segment in URL cannot contain colon"},
      {"http://h/\tx", "invalid control character in URL"},
      {"http://h/x\x7f", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_FALSE(u.has_value()) << c.text;
    EXPECT_EQ(u.error().message(), c.error) << c.text;
  }
  // What a host may hold beyond letters and digits.
  for (const char* ok : {"http://a-b.c_d~!$&'()*+,;=<>\"/", "http://%C3%A9t%C3%A9/",
                         "http://[fe80::1%25eth0]:8/", "http://\xc3\xa9/"}) {
    EXPECT_TRUE(ParseUrl(ok).has_value()) << ok;
  }
}

TEST(UrlTest, ResolveReference) {
  // The examples of RFC 3986 section 5.4, normal and abnormal.
  auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  static const struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"HTTPS://X/./y/../z", "https://X/z"},
  };
  for (const auto& c : cases) {
    auto ref = ParseUrl(c.ref);
    ASSERT_TRUE(ref.has_value()) << c.ref;
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want) << c.ref;
  }

  // A base without a path, and one with user information that a path-only
  // reference keeps.
  static const struct {
    const char* base;
    const char* ref;
    const char* want;
  } more[] = {
      {"http://h", "seg.ts", "http://h/seg.ts"},
      {"http://u:p@h/a/b.m3u8", "/c", "http://u:p@h/c"},
      {"https://h/a/b.m3u8?tok=1", "s.ts", "https://h/a/s.ts"},
  };
  for (const auto& c : more) {
    auto b = ParseUrl(c.base);
    auto r = ParseUrl(c.ref);
    ASSERT_TRUE(b && r) << c.base << " " << c.ref;
    EXPECT_EQ(ResolveReference(*b, *r).String(), c.want) << c.base << " " << c.ref;
  }
}

TEST(UrlTest, PercentDecode) {
  EXPECT_EQ(PercentDecode("p%40ss%3a%2F"), "p@ss:/");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("a%zzb"), "a%zzb");
}

TEST(UrlTest, RedactUrl) {
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"http://user:pass@h/x", "http://user:***@h/x"},
      {"HTTP://u:p@h", "HTTP://u:***@h"},
      {"https://u:p%40s@h:1/?q=u:p@x", "https://u:***@h:1/?q=u:p@x"},
      {"http://u:a@b@h/", "http://u:***@h/"},
      {"http://u:@h/", "http://u:***@h/"},
      {"//u:p@h/x", "//u:***@h/x"},
      {"http://user@h/x", "http://user@h/x"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"C:\\dir\\u:p@x", "C:\\dir\\u:p@x"},
      {"http://u:p@h h/", "http://u:***@h h/"},  // even when it does not parse
      {"1http://u:p@h/", "1http://u:p@h/"},
      {"", ""},
      // Terminal controls are percent-encoded, a URL's and a path's alike,
      // after the password is hidden.
      {"http://u:p\x1b@h/\x1b]0;t\x07.ts", "http://u:***@h/%1B]0;t%07.ts"},
      {"dir/\x1b[2Jseg\x7f.ts", "dir/%1B[2Jseg%7F.ts"},
      {"dir/caf\xc3\xa9 \xc2\x9b\xff.ts", "dir/caf\xc3\xa9 %C2%9B%FF.ts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactUrl(c.text), c.want) << c.text;
  }
}

TEST(UrlTest, ResolveLocation) {
  static const struct {
    const char* base;
    const char* uri;
    const char* want;
  } cases[] = {
      // The plain join, for relative URIs and local bases.
      {"https://h/a/", "seg.ts", "https://h/a/seg.ts"},
      {"https://h/a/", "sub/seg.ts?x=1", "https://h/a/sub/seg.ts?x=1"},
      {"dir/", "seg.ts", "dir/seg.ts"},
      {"", "seg.ts", "seg.ts"},
      {"C:\\media/", "seg.ts", "C:\\media/seg.ts"},
      {"dir/", "/abs/seg.ts", "dir//abs/seg.ts"},
      {"", "/abs/seg.ts", "/abs/seg.ts"},
      {"dir/", "//host/seg.ts", "dir///host/seg.ts"},
      {"http://h/p/", "ftp://o/x.ts", "http://h/p/ftp://o/x.ts"},
      {"http://h/p/", "file:///etc/passwd", "http://h/p/file:///etc/passwd"},
      // Absolute http(s) URLs stand as they are.
      {"https://h/a/", "http://o:81/x.ts", "http://o:81/x.ts"},
      {"dir/", "HTTPS://o/x.ts", "HTTPS://o/x.ts"},
      {"", "https://o/x.ts", "https://o/x.ts"},
      // Root- and scheme-relative URIs against a remote base.
      {"HTTP://h:8080/a/b/", "/p/seg.ts", "HTTP://h:8080/p/seg.ts"},
      {"https://u:pw@h/a/", "/s.ts", "https://u:pw@h/s.ts"},
      {"http://h/p/list.m3u8?t=a/", "/s.ts", "http://h/s.ts"},
      {"https://h/a/", "//o/s.ts", "https://o/s.ts"},
      {"http://h/p/", "/etc/passwd", "http://h/etc/passwd"},
      // What a URL cannot hold is escaped rather than read as a local path.
      {"http://h/p/", "a b%zz\t.ts", "http://h/p/a%20b%25zz%09.ts"},
      {"http://h/p/", "//", "http://h/%2F%2F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveLocation(c.base, c.uri), c.want) << c.base << " + " << c.uri;
  }
}

// Whatever a remote playlist names, the location stays on the server.
TEST(UrlTest, ResolveLocationAgainstRemoteBaseNeverGivesLocalPath) {
  const char* uris[] = {"/etc/passwd", "C:\\keys\\k.bin", "C:/keys/k.bin",
                        "\\\\share\\k.bin", "//", "/", "", "k\x01.bin",
                        "a\"b<c>d^e`f{g|h}.ts", "#frag#frag", "%", "..\\..\\k"};
  for (const char* base : {"http://h/p/", "https://h:1/p/list.m3u8?q=a/"}) {
    for (const char* uri : uris) {
      std::string got = ResolveLocation(base, uri);
      EXPECT_TRUE(utils::IsValidUrl(got)) << base << " + " << uri << " = " << got;
      EXPECT_TRUE(got.starts_with(std::string(base).substr(0, 9)))
          << base << " + " << uri << " = " << got;
    }
  }
}

}  // namespace
}  // namespace hlsfetch
