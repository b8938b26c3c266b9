// The cookie file's checks that need a FIFO: POSIX alone.

#include "net/cookies.h"

#include <sys/stat.h>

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

// Loads one well-formed cookie file and expects a jar with a share handle, then runs a table of
// paths that must fail, comparing each error's exact text and whether it is ErrBadCookieFile. No
// writer ever opens the FIFO, so a Load that waited for one would hang here.
TEST(CookieJarTest, Load) {
  TempDir d;
  const std::string good = d.Join("good.txt");
  // Mixes CRLF and LF ends, an empty line, a line that is no cookie and a last line without a
  // newline; none may fail the load.
  WriteFile(good,
            "# Netscape HTTP Cookie File\r\n\r\n"
            "#HttpOnly_.example.com\tTRUE\t/\tTRUE\t0\tsid\tabc\r\n"
            "example.com\tFALSE\t/p\tFALSE\t0\ttab\tsp ace\n"
            "not a cookie line\n"
            "last.example\tFALSE\t/\tFALSE\t0\tno\tnewline");
  auto jar = CookieJar::Load(good);
  ASSERT_TRUE(jar.has_value()) << jar.error().message();
  EXPECT_NE((*jar)->share(), nullptr);

  const std::string fifo = d.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bad = d.Join("bad.txt");
  WriteFile(bad, "a\tFALSE\t/\tFALSE\t0\tok\t1\n# comment \x01 ignored\na\tFALSE\t/\tFALSE\t0\tv\tx\x7fy\n");
  static const struct {
    std::string path;
    std::string want;
    bool badFile;
  } cases[] = {
      {fifo, "cookie file " + fifo + " is not a regular file", false},
      {d.path(), "cookie file " + d.path() + " is not a regular file", false},
      {d.Join("missing"), "cookie file: open " + d.Join("missing") + ": No such file or directory",
       false},
      {bad, "cookie file " + bad + ": line 3: control byte in a cookie's name or value", true},
  };
  for (const auto& c : cases) {
    auto got = CookieJar::Load(c.path);
    // Must stop here on success, since error() on an expected that holds a value is undefined.
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().Is(ErrBadCookieFile), c.badFile) << c.path;
  }
}

}  // namespace
}  // namespace hlsfetch
