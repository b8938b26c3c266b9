#include "net/location.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/nginx.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kMedia[] =
    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:105\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"
    "#EXTINF:10,\nseg105.ts\n#EXTINF:10,\nseg106.ts\n#EXT-X-ENDLIST\n";
constexpr char kMaster[] =
    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000,RESOLUTION=640x360\nlow/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2560000\nhigh/index.m3u8\n";
constexpr char kNotFound[] =
    "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n"
    "<center><h1>404 Not Found</h1></center>\r\n</body>\r\n</html>\r\n";

void expectMedia(const std::expected<Playlist, Error>& pl, const std::string& where) {
  ASSERT_TRUE(pl.has_value()) << where << ": " << pl.error().message();
  EXPECT_EQ(pl->kind, PlaylistKind::kMedia) << where;
  ASSERT_EQ(pl->segments.size(), 2u) << where;
  EXPECT_EQ(pl->segments[0].sequenceNumber, 105u) << where;
  EXPECT_EQ(pl->segments[0].uri, "seg105.ts") << where;
  EXPECT_EQ(pl->segments[0].keyInfo, (KeyEntry{"AES-128", "key.bin", ""})) << where;
  EXPECT_EQ(pl->segments[1].uri, "seg106.ts") << where;
}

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
  for (const char* name : {"bad.m3u8", "master.m3u8", "media.m3u8", "sub"}) {
    size_t before = openDescriptors();
    (void)decode(client, dir.Join(name));
    EXPECT_EQ(openDescriptors(), before) << name;
  }
}

// An HTTP server on 127.0.0.1 with a media playlist, a master playlist and
// a 404 page for everything else.
class FakePlaylistServer {
 public:
  FakePlaylistServer() {
    server_.Get("/media.m3u8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kMedia, "application/vnd.apple.mpegurl");
    });
    server_.Get("/master.m3u8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kMaster, "application/vnd.apple.mpegurl");
    });
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_content(kNotFound, "text/html");
    });
    // One request per connection, so that stopping does not wait for the
    // client's idle keep-alive connection to time out.
    server_.set_keep_alive_max_count(1);
    // The socket listens from here on, so requests wait for the thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  // Stops the server; the thread is joined next, before the server goes.
  ~FakePlaylistServer() { server_.stop(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

TEST(M3u8Test, Urls) {
  Client client;
  FakePlaylistServer server;
  expectMedia(decode(client, server.Url("/media.m3u8")), "media");
  // Any case of the scheme is a URL.
  expectMedia(decode(client, "HTTP" + server.Url("/media.m3u8").substr(4)), "HTTP");

  auto master = decode(client, server.Url("/master.m3u8"));
  ASSERT_FALSE(master.has_value());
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
  EXPECT_TRUE(pl.error().message().starts_with("Get \"" + url + "\": ")) << pl.error().message();
}

}  // namespace
}  // namespace hlsfetch
