#include "base/utils.h"

#include <gtest/gtest.h>

#include <string>

namespace hlsfetch::utils {
namespace {

TEST(UtilsTest, IsValidUrl) {
  static const struct {
    std::string location;
    bool url;
  } cases[] = {
      // A scheme and a host, with or without user information, port, path
      // and query.
      {"http://example.com/live/index.m3u8", true},
      {"https://example.com", true},
      {"https://user:secret@example.com:8443/a/b.m3u8?token=x&y=1", true},
      {"http://user@example.com/a.m3u8", true},
      {"http://127.0.0.1:8080/a.m3u8", true},
      {"http://[::1]:8080/a.m3u8", true},
      // Only the presence of a scheme counts, not its case or its name.
      {"HTTP://EXAMPLE.COM/A.M3U8", true},
      {"HtTpS://example.com/a.m3u8", true},
      {"ftp://example.com/a.m3u8", true},
      {"rtmp://example.com/live/stream", true},
      {"file://server/share/a.m3u8", true},
      {"a+b-c.d://example.com/", true},
      // A drive letter reads as a one-letter scheme without "//".
      {"C:\\videos\\index.m3u8", false},
      {"C:/videos/index.m3u8", false},
      {"c:index.m3u8", false},
      // ... but with "//" and a name it is a URL the client will refuse.
      {"C://server/videos/index.m3u8", true},
      // No scheme.
      {"index.m3u8", false},
      {"videos/index.m3u8", false},
      {"./videos/index.m3u8", false},
      {"/home/me/index.m3u8", false},
      {"", false},
      {"\\\\server\\share\\index.m3u8", false},
      {"//server/share/index.m3u8", false},
      {"1http://example.com/", false},
      {":http://example.com/", false},
      {"ht_tp://example.com/", false},
      // An empty host.
      {"file:///C:/videos/index.m3u8", false},
      {"http://", false},
      {"http:///index.m3u8", false},
      {"http://user@/index.m3u8", false},
      {"http://?q=1", false},
      {"http://#frag", false},
      // A port alone is enough: host and port count together.
      {"http://:8080/index.m3u8", true},
      {"http://example.com:/index.m3u8", true},
      // No "//".
      {"http:/example.com/index.m3u8", false},
      {"http:example.com/index.m3u8", false},
      {"http:", false},
      // The "//" must come before the query and the fragment.
      {"http:?//example.com", false},
      {"http:#//example.com", false},
      // Ports of digits only.
      {"http://example.com:8o/index.m3u8", false},
      {"http://example.com:-1/", false},
      // The port is what follows the last ":"; a host may hold colons.
      {"http://example.com:80:90/", true},
      {"http://example.com:80:x/", false},
      // Characters a host may not hold.
      {"http://exa mple.com/index.m3u8", false},
      {"http://exa\\mple.com/index.m3u8", false},
      {"http://example.com\\index.m3u8", false},
      {"http://exa{mple.com/", false},
      {"http://exa|mple.com/", false},
      {"http://exa^mple.com/", false},
      {"http://a-b._~!$&'()*+,;=<>\"c.com/", true},
      {"http://b\xc3\xbc" "cher.example/", true},
      // Host escapes: only bytes of 0x80 and above, or "%25".
      {"http://b%C3%BCcher.example/", true},
      {"http://exa%41mple.com/", false},
      {"http://exa%2fmple.com/", false},
      {"http://%25/", true},
      {"http://exa%zzmple.com/", false},
      {"http://example.com%8/", false},
      // Brackets: a closing "]" and then nothing or ":" and a port.
      {"http://[::1]/", true},
      {"http://[::1]:/", true},
      {"http://[fe80::1%25eth0]:80/", true},
      {"http://[::1/index.m3u8", false},
      {"http://[::1]x/", false},
      {"http://[::1]:8x/", false},
      // User information: its own characters, up to the last "@".
      {"http://us%20er:p%40ss@example.com/", true},
      {"http://a@b@example.com/", true},
      {"http://us er@example.com/", false},
      {"http://us\"er@example.com/", false},
      {"http://us[er@example.com/", false},
      {"http://us%2@example.com/", false},
      {"http://user\xc3\xa9@example.com/", false},
      // Escapes in the path and the fragment must be whole; the query may
      // hold anything.
      {"http://example.com/a%zz.m3u8", false},
      {"http://example.com/a%2", false},
      {"http://example.com/100%", false},
      {"http://example.com/a.m3u8#%zz", false},
      {"http://example.com/a.m3u8#x%", false},
      {"http://example.com/a.m3u8?x=%zz", true},
      {"http://example.com/a.m3u8?x=%", true},
      {"http://example.com/a%20b.m3u8#%41", true},
      // A path may hold what a host may not.
      {"http://example.com/a b|c{d}.m3u8", true},
      // Control bytes anywhere.
      {"http://example.com/a\tb.m3u8", false},
      {"http://example.com/index.m3u8\n", false},
      {"http://example.com/\r", false},
      {"http://example.com/\x7f", false},
      {"http://example.com/?q=\x01", false},
      {std::string("http://example.com/\0x", 21), false},
      // A space in front: no scheme.
      {" http://example.com/index.m3u8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUrl(c.location), c.url) << c.location;
  }
}

TEST(UtilsTest, Floor0) {
  static const struct {
    int64_t x, m, want;
  } cases[] = {
      {0, 16, 0},
      {1, 16, 0},
      {10, 16, 0},
      {16, 16, 0},
      {17, 16, 16},
      {30, 16, 16},
      {32, 16, 16},
      {33, 16, 32},
      {44, 16, 32},
      {48, 16, 32},
      {49, 16, 48},
      {7, 1, 6},
      {int64_t{1} << 40, 16, (int64_t{1} << 40) - 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Floor0(c.x, c.m), c.want) << c.x << " " << c.m;
  }
}

}  // namespace
}  // namespace hlsfetch::utils
