/*
 * Checks the head parser with tables of header lines, and the field lookup with a few names. Each
 * parser case is reduced to one string holding status, protocol, fields in order and whether the
 * head has ended, so one comparison covers all that the class exposes.
 */
#include "net/head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hlsfetch {
namespace {

// The head as "<status> <proto> [name=value|...] done|open".
std::string show(const ResponseHead& head) {
  std::string out = std::to_string(head.status()) + " " + head.proto() + " [";
  for (size_t i = 0; i < head.fields().size(); ++i) {
    if (i > 0) out += "|";
    out += head.fields()[i].first + "=" + head.fields()[i].second;
  }
  return out + "] " + (head.done() ? "done" : "open");
}

TEST(ResponseHeadTest, Lines) {
  // The interim head alone still shows its protocol: the blank line after a 1xx resets the status
  // and the fields but not proto_. "X-C:a:b" splits at the first colon, so the value keeps the
  // second.
  static const struct {
    const char* name;
    std::vector<std::string> lines;
    const char* want;
  } cases[] = {
      {"plain",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Content-Type: video/mp2t\r\n", "\r\n"},
       "200 HTTP/1.1 [Content-Length=5|Content-Type=video/mp2t] done"},
      {"no line ends", {"HTTP/1.1 200 OK", "A: b", ""}, "200 HTTP/1.1 [A=b] done"},
      {"interim responses dropped",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n",
        "\r\n", "HTTP/1.1 204 No Content\r\n", "X: y\r\n", "\r\n"},
       "204 HTTP/1.1 [X=y] done"},
      {"head not complete", {"HTTP/1.1 200 OK\r\n", "A: b\r\n"}, "200 HTTP/1.1 [A=b] open"},
      {"interim head alone", {"HTTP/1.1 100 Continue\r\n", "\r\n"}, "0 HTTP/1.1 [] open"},
      {"HTTP/2", {"HTTP/2 404 \r\n", "server: x\r\n", "\r\n"}, "404 HTTP/2 [server=x] done"},
      {"values trimmed, names and empty values kept",
       {"HTTP/1.1 200 OK\r\n", "X-A: \t padded \t\r\n", "x-b:\r\n", "X-C:a:b\r\n", "\r\n"},
       "200 HTTP/1.1 [X-A=padded|x-b=|X-C=a:b] done"},
      {"folded lines continue the field",
       {"HTTP/1.1 200 OK\r\n", "X-Long: one\r\n", " \ttwo  \r\n", "\tthree\r\n", "\r\n"},
       "200 HTTP/1.1 [X-Long=one two three] done"},
      {"lines without a colon ignored",
       {"HTTP/1.1 200 OK\r\n", "garbage\r\n", "A: b\r\n", "\r\n"}, "200 HTTP/1.1 [A=b] done"},
      {"trailers ignored",
       {"HTTP/1.1 200 OK\r\n", "A: b\r\n", "\r\n", "X-Checksum: 1\r\n", "\r\n"},
       "200 HTTP/1.1 [A=b] done"},
  };
  for (const auto& c : cases) {
    // Each case needs a new object, since a head that is done ignores further lines, even a status
    // line.
    ResponseHead head;
    for (const auto& line : c.lines) head.Add(line);
    EXPECT_EQ(show(head), c.want) << c.name;
  }
}

TEST(ResponseHeadTest, FieldValueIgnoresCaseAndTakesTheFirst) {
  const HeaderFields fields = {{"Location", "/a"}, {"LOCATION", "/b"}, {"X", ""}};
  EXPECT_EQ(FieldValue(fields, "location"), "/a");
  // A field with an empty value and a missing field both give "", so a caller can't tell them
  // apart by FieldValue; that takes a look at the fields themselves.
  EXPECT_EQ(FieldValue(fields, "x"), "");
  EXPECT_EQ(FieldValue(fields, "Missing"), "");
  EXPECT_TRUE(EqualFold("Content-Encoding", "content-ENCODING"));
  // EqualFold does not trim: the sizes 4 and 5 differ, so the answer is false before any character
  // is compared.
  EXPECT_FALSE(EqualFold("gzip", "gzip "));
}

}  // namespace
}  // namespace hlsfetch
