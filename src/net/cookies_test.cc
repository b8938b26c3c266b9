#include "net/cookies.h"

#include <algorithm>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// However long the file, a stop ends the reading.
TEST(CookieJarTest, StopEndsTheReading) {
  TempDir d;
  std::string lines;
  for (int i = 0; i < 5000; ++i) {
    lines += "example.com\tFALSE\t/\tFALSE\t0\tc" + std::to_string(i) + "\tv\n";
  }
  WriteFile(d.Join("big.txt"), lines);
  std::stop_source stop;
  // Requested before Load starts, so the check at the top of its loop returns before the first
  // Read.
  stop.request_stop();
  auto got = CookieJar::Load(d.Join("big.txt"), stop.get_token());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().message();
}

// What goes where: domain (the host itself, or below it with the
// subdomains flag), path, secure flag (https and the loopback host),
// expiry; a later line for the same cookie replaces the earlier one in its
// place; longest path first, then the file's order.
TEST(CookieJarTest, FileCookiesFor) {
  TempDir d;
  WriteFile(d.Join("c.txt"),
            "example.com\tFALSE\t/\tFALSE\t0\thost\th1\n"
            ".example.com\tTRUE\t/\tFALSE\t0\twide\tw\n"
            "example.com\tFALSE\t/a/\tFALSE\t0\tdeep\td\n"
            "example.com\tFALSE\t/ab\tFALSE\t0\tab\tx\n"
            "example.com\tFALSE\t/\tTRUE\t0\tsec\ts\n"
            "example.com\tFALSE\t/\tFALSE\t1000\told\to\n"
            "example.com\tFALSE\t/\tFALSE\t3000\tlater\tl\n"
            "example.com\tFALSE\t/\tFALSE\t0\thost\th2\n"
            "example.com\tFALSE\t/\tFALSE\t0\t__Secure-x\t1\n"
            "example.com\tFALSE\tFALSE\t0\tnopath\tn\n"
            "example.com\tFALSE\t/\tFALSE\t0\tempty\n"
            "example.com\tFALSE\t/\tFALSE\tnever\tbad\tb\n"
            "127.0.0.1\tFALSE\t/\tTRUE\t0\tloop\tl\n");
  auto jar = CookieJar::Load(d.Join("c.txt"));
  ASSERT_TRUE(jar.has_value()) << jar.error().message();
  const std::string everyPath = "host=h2; wide=w; later=l; nopath=n; empty=";
  static const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://example.com/", everyPath},
      {"http://EXAMPLE.COM", everyPath},
      {"http://example.com/abc?x=/a/", everyPath},
      {"https://example.com/a/b.ts", "deep=d; host=h2; wide=w; sec=s; later=l; nopath=n; empty="},
      {"http://example.com/ab", "ab=x; " + everyPath},
      {"http://example.com/ab/c", "ab=x; " + everyPath},
      {"http://cdn.example.com/a/", "wide=w"},
      {"http://badexample.com/", ""},
      {"http://example.org/", ""},
      {"http://127.0.0.1:8080/x", "loop=l"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*jar)->FileCookiesFor(c.url, 2000), c.want) << c.url;
  }
  // Later, the cookie that was still to expire has.
  EXPECT_EQ((*jar)->FileCookiesFor("http://example.com/", 4000),
            "host=h2; wide=w; nopath=n; empty=");
}

// A file of many cookies for one site loads at once (libcurl's own store
// would take minutes) and sends the right ones: those of the longest
// paths, then the file's first, within the bounds a server accepts.
TEST(CookieJarTest, ManyCookiesOfOneDomain) {
  TempDir d;
  std::string lines;
  for (int i = 0; i < 40000; ++i) {
    const std::string n = std::to_string(i);
    lines += "big.example\tFALSE\t" + std::string(i % 1000 == 999 ? "/live/" : "/") +
             "\tFALSE\t0\tc" + n + "\tv" + n + "\n";
  }
  // Replaces cookie 5, which keeps its place.
  lines += "big.example\tFALSE\t/\tFALSE\t0\tc5\tnew\n";
  WriteFile(d.Join("big.txt"), lines);
  auto jar = CookieJar::Load(d.Join("big.txt"));
  ASSERT_TRUE(jar.has_value()) << jar.error().message();

  // Built in steps: g++ 12 warns falsely about "lit" + std::to_string(n).
  std::vector<std::string> sent;
  auto add = [&sent](int i) {
    std::string pair = "c";
    pair += std::to_string(i);
    pair += i == 5 ? "=new" : "=v";
    if (i != 5) pair += std::to_string(i);
    sent.push_back(pair);
  };
  for (int i = 999; i < 40000; i += 1000) add(i);
  for (int i = 0; sent.size() < kMaxCookiesSent; ++i) {
    if (i % 1000 != 999) add(i);
  }
  std::string want = sent[0];
  for (size_t i = 1; i < sent.size(); ++i) want += "; " + sent[i];
  EXPECT_EQ((*jar)->FileCookiesFor("https://big.example/live/seg1.ts"), want);

  // Long values: as many as the field's bound holds, whole.
  std::string wide;
  for (int i = 0; i < 1000; ++i) {
    wide += "wide.example\tFALSE\t/\tFALSE\t0\tk";
    wide += std::to_string(i) + "\t" + std::string(100, 'x') + "\n";
  }
  WriteFile(d.Join("wide.txt"), wide);
  jar = CookieJar::Load(d.Join("wide.txt"));
  ASSERT_TRUE(jar.has_value()) << jar.error().message();
  const std::string field = (*jar)->FileCookiesFor("http://wide.example/");
  EXPECT_LE(std::string("Cookie: ").size() + field.size(), kMaxCookieField);
  EXPECT_TRUE(field.starts_with("k0=" + std::string(100, 'x') + "; k1="));
  EXPECT_TRUE(field.ends_with(std::string(100, 'x')));
  // The next one would not have fitted.
  const size_t count = static_cast<size_t>(std::count(field.begin(), field.end(), ';')) + 1;
  const std::string next = "; k" + std::to_string(count) + "=" + std::string(100, 'x');
  EXPECT_GT(std::string("Cookie: ").size() + field.size() + next.size(), kMaxCookieField);
}

}  // namespace
}  // namespace hlsfetch
