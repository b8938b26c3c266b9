/*
 * Checks the pure helpers that turn command-line text into settings, with no network or files
 * involved. Each test walks a table of inputs and expected results, and streams the case's input
 * into its checks so that a failure names the row. Error texts and log lines are compared whole,
 * so rewording one in the code under test means changing its row here.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

#include <string>

namespace hlsfetch {
namespace {

TEST(RunTest, BaseURLFor) {
  static const struct {
    const char* input;
    const char* baseURL;
    const char* want;
  } cases[] = {
      {"https://host/a/b/list.m3u8", "", "https://host/a/b/"},
      {"dir/list.m3u8", "", "dir/"},
      {"list.m3u8", "", ""},
      // Text, not a parsed URL: a "/" in the query or the fragment counts.
      {"https://host/p/list.m3u8?t=a/b", "", "https://host/p/list.m3u8?t=a/"},
      {"anything/list.m3u8", "https://host/x", "https://host/x/"},
      {"anything/list.m3u8", "https://host/x/", "https://host/x/"},
      {"", "C:\\media", "C:\\media/"},
      {"", "", ""},
      {"/", "", "/"},
      {"https://host/p/list.m3u8?~acl=/*~hmac=ab/cd#x/y", "",
       "https://host/p/list.m3u8?~acl=/*~hmac=ab/cd#x/"},
      {"https://host", "", "https://"},
      {"http://u:pw@host:8080/a/list.m3u8?x", "", "http://u:pw@host:8080/a/"},
      {"dir/list.m3u8?t=a/b", "", "dir/list.m3u8?t=a/"},
      {"", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseURLFor(c.input, c.baseURL), c.want)
        << c.input << " | " << c.baseURL;
  }
}

// Decoding errors come before the length check: 31 digits report an odd length, while 30 decode to
// 15 bytes and get the 32-char message. The row with a space is 32 characters long, yet still
// fails on the space.
TEST(RunTest, KeyFromHex) {
  static const struct {
    const char* text;
    const char* err;  // nullptr when accepted
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", nullptr},
      {"000102030405060708090A0B0C0D0E0F", nullptr},
      {"0x000102030405060708090a0b0c0d0e0f",
       "invalid key given: invalid byte: U+0078 'x'"},
      {"000102030405060708090a0b0c0d0e",
       "please provide key in 32-char hex form"},
      {"000102030405060708090a0b0c0d0e0f10",
       "please provide key in 32-char hex form"},
      {"000102030405060708090a0b0c0d0e0",
       "invalid key given: odd length hex string"},
      {"00010203040506070809 a0b0c0d0e0f",
       "invalid key given: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    auto key = KeyFromHex(c.text);
    if (c.err == nullptr) {
      // The fatal form matters, since the lines below dereference key. The streamed error() is
      // evaluated only when the check fails, that is, when there is an error to read.
      ASSERT_TRUE(key.has_value()) << c.text << ": " << key.error().message();
      ASSERT_EQ(key->size(), 16u) << c.text;
      // Both accepted rows spell the bytes 0 to 15 in order, so byte i must equal i in either
      // letter case.
      for (size_t i = 0; i < 16; ++i) EXPECT_EQ((*key)[i], i) << c.text;
    } else {
      ASSERT_FALSE(key.has_value()) << c.text;
      EXPECT_EQ(key.error().message(), c.err) << c.text;
    }
  }
}

// What follows the options: the first argument is the playlist when -i is
// empty; the others are named in one line, each quoted.
TEST(RunTest, TakePlaylistArgument) {
  static const struct {
    const char* input;
    std::vector<std::string> rest;
    const char* wantInput;
    const char* wantLine;
  } cases[] = {
      {"", {}, "", ""},
      {"a.m3u8", {}, "a.m3u8", ""},
      {"", {"b.m3u8"}, "b.m3u8", ""},
      {"", {"b.m3u8", "-o", "out.ts"}, "b.m3u8",
       "ignored after the playlist \"b.m3u8\": \"-o\" \"out.ts\""},
      {"a.m3u8", {"b.m3u8"}, "a.m3u8", "ignored beside -i: \"b.m3u8\""},
      {"a.m3u8", {"x\x1b[2J", ""}, "a.m3u8", "ignored beside -i: \"x\\x1b[2J\" \"\""},
  };
  for (const auto& c : cases) {
    // Fresh settings for each row, because the call may write s.input.
    Settings s;
    s.input = c.input;
    EXPECT_EQ(TakePlaylistArgument(c.rest, s), c.wantLine) << c.input;
    EXPECT_EQ(s.input, c.wantInput);
  }
}

// The certificates a run trusts: -cacert, then the environment in curl's
// order; an empty variable counts as unset.
TEST(RunTest, CaFileFor) {
  static const struct {
    const char* cacert;
    const char* bundle;  // CURL_CA_BUNDLE
    const char* file;    // SSL_CERT_FILE
    const char* want;
  } cases[] = {
      {"", "", "", ""},
      {"mine.pem", "b.pem", "f.pem", "mine.pem"},
      {"", "b.pem", "f.pem", "b.pem"},
      {"", "", "f.pem", "f.pem"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.caCert = c.cacert;
    // Stands in for the environment, so the machine's real variables cannot sway the result; an
    // unset name reads as "".
    std::string got = CaFileFor(s, [&c](const char* name) {
      return std::string(std::string_view(name) == "CURL_CA_BUNDLE" ? c.bundle
                         : std::string_view(name) == "SSL_CERT_FILE" ? c.file
                                                                      : "");
    });
    EXPECT_EQ(got, c.want) << c.cacert << "|" << c.bundle << "|" << c.file;
  }
}

}  // namespace
}  // namespace hlsfetch
