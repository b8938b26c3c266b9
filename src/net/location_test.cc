/*
 * Tests how a playlist, a stretch of media or a key is read from a location that may be a local
 * path or a URL. The playlist tests write the same texts to a temporary directory and serve them
 * over HTTP, then hold what decode returns to one expectation, expectMedia, or to an exact error
 * text. The later tests go below decode, to OpenLocation and fetchKey, and check error kinds, byte
 * ranges, short keys and retries. Messages are mostly compared whole, so a change of wording in
 * the client shows up here.
 */
#include "net/location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_stream_server.h"
#include "support/nginx.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// The single key line stands before both segments and so covers both. Numbering starts at 105,
// which makes seg106.ts number 106.
constexpr char kMedia[] =
    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:105\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"
    "#EXTINF:10,\nseg105.ts\n#EXTINF:10,\nseg106.ts\n#EXT-X-ENDLIST\n";
// Well formed, but it lists variants and no segments, so decode has to refuse it for its kind and
// not for its syntax.
constexpr char kMaster[] =
    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000,RESOLUTION=640x360\nlow/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2560000\nhigh/index.m3u8\n";
// Serves as a local file and as the body of a 404. Its first line is not #EXTM3U, which is what
// the parser reports in both cases.
constexpr char kNotFound[] =
    "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n"
    "<center><h1>404 Not Found</h1></center>\r\n</body>\r\n</html>\r\n";

// A failed ASSERT leaves this helper but not the test that called it, so later checks in the test
// still run. `where` tells the calls apart in the output.
void expectMedia(const std::expected<Playlist, Error>& pl, const std::string& where) {
  ASSERT_TRUE(pl.has_value()) << where << ": " << pl.error().message();
  EXPECT_EQ(pl->kind, PlaylistKind::kMedia) << where;
  // Has to be an ASSERT: the lines below index segments 0 and 1 and would read past the end of a
  // shorter list.
  ASSERT_EQ(pl->segments.size(), 2u) << where;
  EXPECT_EQ(pl->segments[0].sequenceNumber, 105u) << where;
  EXPECT_EQ(pl->segments[0].uri, "seg105.ts") << where;
  // The last field is empty because the key line in kMedia gives a method and a URI and nothing
  // more.
  EXPECT_EQ(pl->segments[0].keyInfo, (KeyEntry{"AES-128", "key.bin", ""})) << where;
  EXPECT_EQ(pl->segments[1].uri, "seg106.ts") << where;
}

// Relies on Linux's /proc. The iterator holds a descriptor of its own on the directory while it
// counts, so the number is one too high each time; compare two results and the extra one cancels
// out.
size_t openDescriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

TEST(M3u8Test, LocalFiles) {
  Client client;
  TempDir dir;
  WriteFile(dir.Join("media.m3u8"), kMedia);
  WriteFile(dir.Join("master.m3u8"), kMaster);
  WriteFile(dir.Join("page.html"), kNotFound);
  // The comma after the duration is missing, unlike in kMedia, so parsing stops at the #EXTINF
  // line and the error quotes it.
  WriteFile(dir.Join("bad.m3u8"), "#EXTM3U\n#EXTINF:10\nseg.ts\n");
  std::filesystem::create_directory(dir.Join("sub"));

  expectMedia(decode(client, dir.Join("media.m3u8")), "media.m3u8");

  static const struct {
    std::string input;
    std::string err;
  } cases[] = {
      {dir.Join("master.m3u8"), "Please provide media file"},
      {dir.Join("page.html"), "#EXTM3U absent"},
      {dir.Join("bad.m3u8"), "could not parse: \"#EXTINF:10\""},
      // Not URLs, so opened as they stand.
      {"", "open: No such file or directory"},
      {dir.Join("missing.m3u8"),
       "open " + dir.Join("missing.m3u8") + ": No such file or directory"},
      {"C:/no/such/dir/list.m3u8", "open C:/no/such/dir/list.m3u8: No such file or directory"},
      {"C:\\no\\such\\list.m3u8", "open C:\\no\\such\\list.m3u8: No such file or directory"},
      {"file:///no/such/list.m3u8", "open file:///no/such/list.m3u8: No such file or directory"},
      // A read error comes back unchanged.
      {dir.Join("sub"), "read " + dir.Join("sub") + ": Is a directory"},
  };
  // The ASSERT ends the test at the first input that decodes after all, since error() may not be
  // called on a result that holds a value.
  for (const auto& c : cases) {
    auto pl = decode(client, c.input);
    ASSERT_FALSE(pl.has_value()) << c.input;
    EXPECT_EQ(pl.error().message(), c.err) << c.input;
  }
}

TEST(M3u8Test, NoDescriptorStaysOpen) {
  Client client;
  TempDir dir;
  WriteFile(dir.Join("media.m3u8"), kMedia);
  WriteFile(dir.Join("master.m3u8"), kMaster);
  WriteFile(dir.Join("bad.m3u8"), "#EXTM3U\n#EXT-X-VERSION:x\n");
  std::filesystem::create_directory(dir.Join("sub"));
  // Four ways out of decode: a parse error, a playlist of the wrong kind, success, and a
  // directory, which opens but cannot be read.
  for (const char* name : {"bad.m3u8", "master.m3u8", "media.m3u8", "sub"}) {
    // Counted afresh for each name, so a descriptor left open by one case is not blamed on the
    // next.
    size_t before = openDescriptors();
    (void)decode(client, dir.Join(name));
    EXPECT_EQ(openDescriptors(), before) << name;
  }
}

// The shared fake server with a media playlist, a master playlist and an
// nginx-like 404 page for anything else.
class FakePlaylistServer : public testing_support::FakeStreamServer {
 public:
  FakePlaylistServer() {
    AddFile("/media.m3u8", kMedia);
    AddFile("/master.m3u8", kMaster);
    // Returning true means the handler has answered. It declines the two playlists added above
    // with false; a path missing from that condition gets the 404 page.
    Handle("", [](const testing_support::FakeRequest& req, httplib::Response& res) {
      if (req.path == "/media.m3u8" || req.path == "/master.m3u8") return false;
      res.status = 404;
      res.set_content(kNotFound, "text/html");
      return true;
    });
  }
};

TEST(M3u8Test, Urls) {
  Client client;
  FakePlaylistServer server;
  // The second call replaces the first four characters of the address, "http", and keeps the rest,
  // so both calls ask for the same file.
  expectMedia(decode(client, server.Url("/media.m3u8")), "media");
  // Any case of the scheme is a URL.
  expectMedia(decode(client, "HTTP" + server.Url("/media.m3u8").substr(4)), "HTTP");

  auto master = decode(client, server.Url("/master.m3u8"));
  ASSERT_FALSE(master.has_value());
  // Nothing about the server follows these words, unlike the message for the 404 below.
  EXPECT_EQ(master.error().message(), "Please provide media file");

  // The error page goes to the parser, whose words come first; then what
  // the server answered.
  auto missing = decode(client, server.Url("/missing.m3u8"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "#EXTM3U absent (server answered 404 Not Found)");
}

TEST(M3u8Test, RequestErrorComesBackUnchanged) {
  testing_support::RefusingPort closed;
  Client client;
  // Nothing listens there: the connection is refused.
  std::string url =
      "http://127.0.0.1:" + std::to_string(closed.port()) + "/media.m3u8";
  auto pl = decode(client, url);
  ASSERT_FALSE(pl.has_value());
  // Only the start is fixed; the cause after it is left open and printed if the check fails.
  EXPECT_TRUE(pl.error().message().starts_with("Get \"" + url + "\": ")) << pl.error().message();
}

// A local location is read as a file, its range alone when one is given;
// a failure says which way it was tried.
TEST(LocationTest, OpenLocalLocation) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir.Join("seg.ts"), "0123456789");
  Client client;
  auto whole = OpenLocation(client, dir.Join("seg.ts"));
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->isUrl);
  // Larger than the ten-byte file, so a read that returned too much would show in r.n.
  uint8_t buf[32];
  ReadResult r = whole->source->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "0123456789");

  // The span is an offset and a length: four bytes from offset 3 are "3456", whereas an end
  // position of 4 would give "34" at most.
  auto part = OpenLocation(client, dir.Join("seg.ts"), ByteSpan{3, 4});
  ASSERT_TRUE(part.has_value());
  r = part->source->Read(buf);
  // buf still holds bytes of the first read after the fourth, so the string has to be cut at r.n.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "3456");

  auto missing = OpenLocation(client, dir.Join("none.ts"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kLocalFile);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Join("none.ts") + ": No such file or directory");

  // A NUL byte would make the system open the file named by the bytes
  // before it.
  const std::string withNul = dir.Join("seg.ts") + std::string(1, '\0') + "x";
  // seg.ts exists, so a path cut at the NUL would open without complaint and give a value here.
  auto nul = OpenLocation(client, withNul);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), ErrorKind::kLocalFile);
  EXPECT_TRUE(nul.error().message().ends_with(": path holds a NUL byte"))
      << nul.error().message();

  // Nothing listens there: the request fails, as a URL.
  testing_support::RefusingPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/s.ts";
  auto refused = OpenLocation(client, url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kNetwork);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + url + "\": "));
}

// A key is the first 16 bytes of what is at its location; fewer fail.
TEST(LocationTest, FetchKeyOfLocalFile) {
  TempDir dir;
  // Nineteen bytes: the sixteen of the key and "XYZ", which must be left out without an error.
  WriteFile(dir.Join("key.bin"), "0123456789abcdefXYZ");
  // One byte short of a key. A location that ends partway gives "unexpected EOF", one with no
  // bytes at all a plain "EOF".
  WriteFile(dir.Join("short.bin"), std::string(15, 'k'));
  WriteFile(dir.Join("empty.bin"), "");
  Client client;
  auto key = fetchKey(client, dir.Join("key.bin"));
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(std::string(key->begin(), key->end()), "0123456789abcdef");
  static const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"short.bin", "unexpected EOF"},
      {"empty.bin", "EOF"},
      {"missing.bin", "open {dir}/missing.bin: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = fetchKey(client, dir.Join(c.name));
    ASSERT_FALSE(got.has_value()) << c.name;
    std::string want = c.want;
    // The table holds plain literals, while the directory's path is known only at run time. The 5
    // is the length of "{dir}", so "open {dir}/missing.bin" becomes "open ", the real path and
    // "/missing.bin".
    if (auto p = want.find("{dir}"); p != std::string::npos) want.replace(p, 5, dir.path());
    EXPECT_EQ(got.error().message(), want) << c.name;
  }
}

// A scheme the client does not speak fails the same way every time: a
// key or a playlist there is asked for once, whatever -retry says.
TEST(LocationTest, UnsupportedSchemeIsNotRetried) {
  Client client;
  int waits = 0;
  RetryOptions retry;
  // Retries are switched on, so that zero waits at the end comes from the kind of error and not
  // from a limit of zero.
  retry.retry = 3;
  // Counts the call instead of sleeping; the result is true each time, as the counter is raised
  // before it is compared.
  retry.wait = [&](std::chrono::milliseconds, const std::stop_token&) { return ++waits > 0; };
  auto key = fetchKey(client, "ftp://127.0.0.1/k.bin", retry);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(),
            "Get \"ftp://127.0.0.1/k.bin\": unsupported protocol scheme \"ftp\"");
  auto pl = LoadPlaylist(client, "ftp://127.0.0.1/list.m3u8", retry);
  ASSERT_FALSE(pl.has_value());
  EXPECT_TRUE(pl.error().Is(ErrIncurable)) << pl.error().message();
  // One counter serves both calls above, so a wait by either the key or the playlist fails the
  // test.
  EXPECT_EQ(waits, 0);
}

}  // namespace
}  // namespace hlsfetch
