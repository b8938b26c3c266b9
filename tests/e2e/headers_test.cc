// Request headers and cookies end to end: -H and -cookies against an nginx
// that refuses requests without the right Referer or Cookie, and against
// in-process servers that record what each request carried, across
// redirects to the same host and to another one.

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

const std::string kKey = "hotlink-key-0016";
const std::string kRefused = "decode m3u8 file failed: #EXTM3U absent (server answered 403 "
                             "Forbidden)";

// Everything below /ref/ answers 403 unless the Referer is a page of
// site.example/watch/; everything below /cookie/ unless the session cookie
// is right, and also when a cookie for another path comes along. (The
// secure flag cannot be shown here: libcurl takes http://127.0.0.1 for a
// secure context and sends secure cookies there.)
class HeadersTest : public NginxStreamTest {
 protected:
  static void SetUpTestSuite() {
    StartNginx(
        "    location /ref/ {\n"
        "      valid_referers site.example/watch/;\n"
        "      if ($invalid_referer) { return 403; }\n"
        "    }\n"
        "    location /cookie/ {\n"
        "      if ($cookie_session != \"s3cret\") { return 403; }\n"
        "      if ($cookie_leak) { return 403; }\n"
        "    }\n");
  }

  // An encrypted stream, so that the key's request is refused too
  // without the header.
  static Stream Encrypted() {
    Stream s;
    s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
    s.AddFile("key.bin", kKey);
    s.SetKey(kKey);
    s.Segments(4, 20000);
    return s;
  }

  // Whether the tool, given `args`, gets `s` through the protected location
  // or is refused there.
  struct Case {
    std::vector<std::string> args;
    bool passes;
  };
  void ExpectRun(const Stream& s, const std::string& playlist, std::vector<std::string> args,
                 bool passes) {
    const std::string label = args.empty() ? "(none)" : args[1];
    args.insert(args.end(), {"-thread", "2", "-retry", "0"});
    ProcResult r = work_.Fetch(playlist, args);
    if (passes) {
      EXPECT_EQ(r.status, 0) << label << ": " << r.err;
      EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext()) << label;
    } else {
      EXPECT_EQ(r.status, 1) << label;
      ASSERT_FALSE(Lines(r.err).empty()) << label;
      EXPECT_EQ(Lines(r.err).back(), kRefused) << label;
    }
  }
};

TEST_F(HeadersTest, RefererGivenWithH) {
  const Stream s = Encrypted();
  const std::string playlist = Serve(s, "ref") + "list.m3u8";
  const Case cases[] = {
      {{"-H", "Referer: https://site.example/watch/42"}, true},
      // Names are case-insensitive; the value is the user's, untouched.
      {{"-H", "referer:https://site.example/watch/"}, true},
      {{}, false},
      {{"-H", "Referer: https://site.example/other/"}, false},
      // An empty value sends no such field.
      {{"-H", "Referer:"}, false},
  };
  for (const auto& c : cases) ExpectRun(s, playlist, c.args, c.passes);
}

TEST_F(HeadersTest, CookiesFromFileOrH) {
  const Stream s = Encrypted();
  const std::string playlist = Serve(s, "cookie") + "list.m3u8";
  // Netscape format: domain, subdomains, path, secure, expiry, name, value.
  const std::string jar = work_.Join("cookies.txt");
  WriteFile(jar,
            "# Netscape HTTP Cookie File\n"
            "127.0.0.1\tFALSE\t/cookie/\tFALSE\t0\tsession\ts3cret\n"
            "127.0.0.1\tFALSE\t/elsewhere/\tFALSE\t0\tleak\t1\n");
  const std::string otherSite = work_.Join("other.txt");
  WriteFile(otherSite, "other.example\tFALSE\t/\tFALSE\t0\tsession\ts3cret\n");
  const Case cases[] = {
      {{"-cookies", jar}, true},
      {{"-H", "Cookie: session=s3cret"}, true},
      {{}, false},
      {{"-cookies", otherSite}, false},
      {{"-H", "Cookie: session=wrong"}, false},
  };
  for (const auto& c : cases) ExpectRun(s, playlist, c.args, c.passes);
}

// A cookie file that is not there is said so before any request: libcurl
// alone would take it for an empty one.
TEST_F(HeadersTest, CookieFileMissing) {
  const std::string missing = work_.Join("nope.txt");
  ProcResult r = work_.Fetch(Url("cookie/list.m3u8"), {"-cookies", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{"cookie file: open " + missing +
                                                   ": No such file or directory"});
  r = work_.Fetch(Url("cookie/list.m3u8"), {"-cookies", work_.path()});
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{"cookie file " + work_.path() +
                                                   " is not a regular file"});
  // Said at once, not after a writer that never comes.
  const std::string fifo = work_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = work_.Fetch(Url("cookie/list.m3u8"), {"-cookies", fifo});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{"cookie file " + fifo +
                                                   " is not a regular file"});
}

// A name or value with a control byte is refused like a bad option, before
// any request.
TEST_F(HeadersTest, CookieWithControlByteRefused) {
  const std::string jar = work_.Join("bad.txt");
  for (const char* bad : {"\x01", "\x1b", "\x7f", "\x0b", "\x0c", "\r"}) {
    for (bool inName : {true, false}) {
      const std::string name = inName ? std::string("s") + bad + "id" : "sid";
      const std::string value = inName ? "abc" : std::string("a") + bad + "bc";
      WriteFile(jar, "# Netscape HTTP Cookie File\n\n"
                     "127.0.0.1\tFALSE\t/\tFALSE\t0\tok\t1\n"
                     "127.0.0.1\tFALSE\t/\tFALSE\t0\t" + name + "\t" + value + "\n");
      ProcResult r = work_.Fetch(Url("cookie/list.m3u8"), {"-cookies", jar});
      EXPECT_EQ(r.status, 2) << Hex(bad);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(Lines(r.err), std::vector<std::string>{"cookie file " + jar +
                                                       ": line 4: control byte in a cookie's "
                                                       "name or value"})
          << Hex(bad);
    }
  }
}

// Two servers that a client takes for two hosts: one reached as 127.0.0.1,
// the other as localhost.
class HeaderRedirectTest : public ::testing::Test {
 protected:
  std::string OtherHost(const std::string& path) {
    std::string url = other_.Url(path);
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    return url;
  }

  // Makes `path` on the first server redirect (302) to `location`.
  void Redirect(const std::string& path, const std::string& location) {
    first_.Handle(path, [location](const FakeRequest&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", location);
      return true;
    });
  }

  FakeStreamServer first_;
  FakeStreamServer other_;
  ToolWorkDir work_;
};

// What the user set goes with every request to the playlist's host,
// redirected or not, in place of what the tool would send; a site's
// credentials stay behind when a redirect leads to another host.
TEST_F(HeaderRedirectTest, CredentialsStayWithTheirHost) {
  Stream s;
  s.Segments(3, 5000);
  first_.Serve(s);
  // seg0 is served where it is, seg1 moves on the same host, seg2 to the
  // other host.
  const std::string seg1 = s.Files()[1].first;
  const std::string seg2 = s.Files()[2].first;
  first_.AddFile("/moved/" + seg1, s.Files()[1].second);
  other_.AddFile("/" + seg2, s.Files()[2].second);
  Redirect("/" + seg1, "/moved/" + seg1);
  Redirect("/" + seg2, OtherHost("/" + seg2));

  ProcResult r = work_.Fetch(first_.Url(), {"-H", "Authorization: Bearer tok",
                                            "-H", "Cookie: sid=1",
                                            "-H", "X-Trace: t1",
                                            "-H", "User-Agent: agent/2",
                                            "-H", "Referer: https://site.example/",
                                            "-H", "Accept-Encoding: identity"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext());

  auto expectFields = [](const FakeRequest& req, bool credentials) {
    static const char* const kOne[] = {"User-Agent", "Referer", "Accept-Encoding",
                                       "X-Trace", "Authorization", "Cookie"};
    for (const char* name : kOne) {
      const bool want = credentials || (std::string(name) != "Authorization" &&
                                        std::string(name) != "Cookie");
      EXPECT_EQ(req.headers.count(name), want ? 1u : 0u) << req.path << " " << name;
    }
    EXPECT_EQ(req.Header("User-Agent"), "agent/2") << req.path;
    EXPECT_EQ(req.Header("Referer"), "https://site.example/") << req.path;
    EXPECT_EQ(req.Header("Accept-Encoding"), "identity") << req.path;
    EXPECT_EQ(req.Header("X-Trace"), "t1") << req.path;
    if (credentials) {
      EXPECT_EQ(req.Header("Authorization"), "Bearer tok") << req.path;
      EXPECT_EQ(req.Header("Cookie"), "sid=1") << req.path;
    }
  };
  const std::vector<FakeRequest> mine = first_.Requests();
  ASSERT_EQ(mine.size(), 5u);  // the playlist, three segments, one moved
  for (const FakeRequest& req : mine) expectFields(req, true);
  const std::vector<FakeRequest> theirs = other_.Requests();
  ASSERT_EQ(theirs.size(), 1u);
  expectFields(theirs[0], false);
}

// The site the user named is the -i URL's scheme, host and port: when its
// playlist (a media playlist, or a master whose variant is on the other
// origin) redirects to another port, every request there (the variant
// playlist, the key, each segment, on the workers and on the fetch loop
// alike) goes without the -H credentials, while a segment listed on the
// named origin keeps them.
TEST_F(HeaderRedirectTest, CredentialsStayWithTheSiteNamed) {
  const std::string kKey16 = "site-named-key16";
  Stream s;
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
  s.AddFile("key.bin", kKey16);
  s.SetKey(kKey16);
  // Small segments: once the first are stored, the rest go to the loop.
  s.Segments(16, 3000);
  const uint64_t home = s.Segment(3000, first_.Url("/"));
  s.Segments(8, 3000);
  other_.Serve(s);
  const std::string homeName = "seg" + std::to_string(home) + ".ts";
  for (const auto& [name, content] : s.Files()) {
    if (name == homeName) first_.AddFile("/" + name, content);
  }
  other_.AddFile("/master.m3u8",
                 "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nlist.m3u8\n");
  Redirect("/list.m3u8", other_.Url("/list.m3u8"));
  Redirect("/master.m3u8", other_.Url("/master.m3u8"));

  for (const std::string& input : {std::string("/list.m3u8"), std::string("/master.m3u8")}) {
    SCOPED_TRACE(input);
    const size_t otherBefore = other_.Requests().size();
    const size_t firstBefore = first_.Requests().size();
    ProcResult r = work_.Fetch(first_.Url(input), {"-H", "Authorization: Bearer tok",
                                                   "-H", "Cookie: sid=1", "-H", "X-Trace: t1",
                                                   "-variant", "best", "-thread", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext());

    const std::vector<FakeRequest> theirs = other_.Requests();
    // The playlist(s), the key and 24 segments.
    EXPECT_GE(theirs.size() - otherBefore, 26u);
    for (size_t i = otherBefore; i < theirs.size(); ++i) {
      EXPECT_EQ(theirs[i].headers.count("Authorization"), 0u) << theirs[i].path;
      EXPECT_EQ(theirs[i].headers.count("Cookie"), 0u) << theirs[i].path;
      EXPECT_EQ(theirs[i].Header("X-Trace"), "t1") << theirs[i].path;
    }
    const std::vector<FakeRequest> mine = first_.Requests();
    ASSERT_EQ(mine.size() - firstBefore, 2u);  // the redirect and the home segment
    for (size_t i = firstBefore; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i].Header("Authorization"), "Bearer tok") << mine[i].path;
      EXPECT_EQ(mine[i].Header("Cookie"), "sid=1") << mine[i].path;
    }
  }
}

// One cookie store for the run: a cookie the playlist's server sets goes
// with every worker's segment requests, beside the file's.
TEST_F(HeaderRedirectTest, CookiesSetDuringTheRunAreShared) {
  Stream s;
  s.Segments(6, 5000);
  first_.Serve(s);
  first_.Handle("/list.m3u8", [&s](const FakeRequest&, httplib::Response& res) {
    res.set_header("Set-Cookie", "token=t1; Path=/");
    res.set_content(s.Playlist(), "application/vnd.apple.mpegurl");
    return true;
  });
  const std::string jar = work_.Join("cookies.txt");
  WriteFile(jar, "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc\n");

  ProcResult r = work_.Fetch(first_.Url(), {"-cookies", jar, "-thread", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext());
  const std::vector<FakeRequest> requests = first_.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].Header("Cookie"), "sid=abc");
  for (size_t i = 1; i < requests.size(); ++i) {
    const std::string cookie = requests[i].Header("Cookie");
    EXPECT_TRUE(cookie == "sid=abc; token=t1" || cookie == "token=t1; sid=abc")
        << requests[i].path << ": " << cookie;
  }
}

// The cookie engine keeps a cookie to its own domain, redirect or not.
TEST_F(HeaderRedirectTest, CookieFileCookiesKeepToTheirDomain) {
  Stream s;
  s.Segments(2, 5000);
  first_.Serve(s);
  const std::string seg1 = s.Files()[1].first;
  other_.AddFile("/" + seg1, s.Files()[1].second);
  Redirect("/" + seg1, OtherHost("/" + seg1));
  const std::string jar = work_.Join("cookies.txt");
  WriteFile(jar, "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc\n");

  ProcResult r = work_.Fetch(first_.Url(), {"-cookies", jar});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext());
  for (const FakeRequest& req : first_.Requests()) {
    EXPECT_EQ(req.Header("Cookie"), "sid=abc") << req.path;
  }
  ASSERT_EQ(other_.Requests().size(), 1u);
  EXPECT_EQ(other_.Requests()[0].headers.count("Cookie"), 0u);
}

// A cookie a server sets with the name, domain and path of one of the
// file's takes its place from then on: the two never go together.
TEST_F(HeaderRedirectTest, ServerCookieReplacesTheFilesOne) {
  Stream s;
  s.Segments(4, 5000);
  first_.Serve(s);
  first_.Handle("/list.m3u8", [&s](const FakeRequest&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=new; Path=/");
    res.set_content(s.Playlist(), "application/vnd.apple.mpegurl");
    return true;
  });
  const std::string jar = work_.Join("cookies.txt");
  WriteFile(jar, "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\told\n"
                 "127.0.0.1\tFALSE\t/\tFALSE\t0\tkeep\tk\n");

  ProcResult r = work_.Fetch(first_.Url(), {"-cookies", jar, "-thread", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<FakeRequest> requests = first_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].Header("Cookie"), "sid=old; keep=k");
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].headers.count("Cookie"), 1u) << requests[i].path;
    EXPECT_EQ(requests[i].Header("Cookie"), "sid=new; keep=k") << requests[i].path;
  }
}

// A Cookie field given with -H does not swallow the file's cookies: each
// goes as a field of its own, before and after a redirect on its host.
TEST_F(HeaderRedirectTest, CookieFieldBesideTheFilesCookies) {
  Stream s;
  s.Segments(2, 5000);
  first_.Serve(s);
  const std::string seg1 = s.Files()[1].first;
  first_.AddFile("/moved/" + seg1, s.Files()[1].second);
  Redirect("/" + seg1, "/moved/" + seg1);
  const std::string jar = work_.Join("cookies.txt");
  WriteFile(jar, "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc\n");

  ProcResult r = work_.Fetch(first_.Url(), {"-cookies", jar, "-H", "Cookie: extra=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<FakeRequest> requests = first_.Requests();
  ASSERT_EQ(requests.size(), 4u);  // the playlist, two segments, one moved
  for (const FakeRequest& req : requests) {
    std::vector<std::string> fields;
    auto [from, to] = req.headers.equal_range("Cookie");
    for (auto it = from; it != to; ++it) fields.push_back(it->second);
    std::sort(fields.begin(), fields.end());
    EXPECT_EQ(fields, (std::vector<std::string>{"extra=1", "sid=abc"})) << req.path;
  }
}

}  // namespace
}  // namespace testing_support
