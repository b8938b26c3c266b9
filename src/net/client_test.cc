#include "net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <future>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include "base/url.h"
#include "http/http_test_support.h"
#include "support/nginx.h"

namespace hlsfetch {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::GetTestPki;
using testing_support::RawServer;
using testing_support::ServerThread;

// "segment data, compressed in transit\n" 64 times, gzip -9 -n.
const uint8_t kGzipped[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xed, 0xca, 0xb1,
    0x0d, 0x00, 0x20, 0x08, 0x04, 0xc0, 0xde, 0x29, 0x18, 0xc0, 0xa5, 0x88, 0x10,
    0x63, 0x21, 0x1a, 0x9e, 0xfd, 0xe3, 0x1e, 0xe6, 0xaf, 0x3e, 0xf8, 0xdc, 0x1e,
    0x25, 0xa6, 0xa5, 0x5d, 0xc6, 0xd9, 0x37, 0x1d, 0x70, 0x93, 0x15, 0x52, 0xa9,
    0x81, 0x55, 0x0d, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x1f, 0x9d,
    0x07, 0x86, 0x26, 0x4f, 0x74, 0x00, 0x09, 0x00, 0x00};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string& bigBody() {
  static const std::string body = [] {
    std::string s(4 * 1024 * 1024 + 123, '\0');
    std::mt19937 rng(7);
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return body;
}

// Binary content type: the test server would otherwise compress text.
constexpr const char* kBinary = "application/octet-stream";

std::string urlEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

void addHandlers(httplib::Server& s, std::atomic<int>& hits) {
  s.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("done", kBinary);
    } else {
      res.status = 302;
      res.set_header("Location", "/r/" + std::to_string(n - 1));
    }
  });
  // Every request header but the ones the server adds, one "Name: value"
  // line each, sorted by name.
  s.Get("/echo", [&hits](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    std::string out;
    for (const auto& [k, v] : req.headers) {
      if (k.starts_with("REMOTE_") || k.starts_with("LOCAL_")) continue;
      out += k + ": " + v + "\n";
    }
    res.set_content(out, kBinary);
  });
  s.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.has_param("s") ? std::stoi(req.get_param_value("s")) : 302;
    res.set_header("Location", req.get_param_value("u"));
    res.set_content("moved", kBinary);
  });
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("status body", kBinary);
  });
  s.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(std::string(std::begin(kGzipped), std::end(kGzipped)), kBinary);
  });
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(bigBody(), kBinary);
  });
  s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), kBinary);
  });
}

struct StringSink : Sink {
  WriteResult Write(std::span<const uint8_t> p) override {
    data.append(reinterpret_cast<const char*>(p.data()), p.size());
    return WriteResult{static_cast<int64_t>(p.size()), Error()};
  }
  std::string data;
};

// Reads `body` to its end in reads of `chunk` bytes; the error that ended
// it, if any, goes to `err`.
std::string readAll(Body& body, size_t chunk, Error* err = nullptr) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    ReadResult r = body.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      if (err != nullptr) *err = r.err;
      return out;
    }
    if (r.eof) return out;
  }
}

// The whole body: through WriteTo when `chunk` is 0, else by reads of
// `chunk` bytes.
std::string readBody(Body& body, size_t chunk, Error* err) {
  if (chunk != 0) return readAll(body, chunk, err);
  StringSink sink;
  *err = body.WriteTo(sink);
  return std::move(sink.data);
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addHandlers(server_, hits_);
    server_.set_keep_alive_max_count(1000);
    thread_ = std::make_unique<ServerThread>(server_);
    base_ = "http://127.0.0.1:" + std::to_string(thread_->port());
  }
  void TearDown() override { thread_.reset(); }

  // No proxy, whatever the environment of the test run says.
  static ClientOptions Options() {
    ClientOptions o;
    o.userAgent = "hlsfetch-test/1.0";
    o.environment.emplace();
    return o;
  }

  // GET `url` and read the body; "error: <message>" on failure.
  static std::string Fetch(Client& client, const std::string& url) {
    auto resp = client.Get(url);
    if (!resp) return "error: " + resp.error().message();
    Error err;
    std::string body = readAll(*resp->body, 64 * 1024, &err);
    if (err) return "read error: " + err.message();
    return body;
  }

  httplib::Server server_;
  std::atomic<int> hits_{0};
  std::unique_ptr<ServerThread> thread_;
  std::string base_;
};

TEST_F(HttpTest, RedirectLimit) {
  Client client(Options());
  // 9 redirects: 10 requests in all.
  EXPECT_EQ(Fetch(client, base_ + "/r/9"), "done");
  // The 10th request is answered with yet another redirect; the error names
  // that Location as it was received.
  EXPECT_EQ(Fetch(client, base_ + "/r/10"),
            "error: Get \"/r/0\": stopped after 10 redirects");
}

TEST_F(HttpTest, RedirectStatuses) {
  Client client(Options());
  const struct {
    std::string path;
    const char* want;  // response as "<status> <body>", or the error
  } cases[] = {
      {"/status/301", "error: Get \"BASE/status/301\": 301 response missing Location header"},
      {"/status/302", "error: Get \"BASE/status/302\": 302 response missing Location header"},
      {"/status/303", "error: Get \"BASE/status/303\": 303 response missing Location header"},
      {"/status/307", "307 status body"},
      {"/status/308", "308 status body"},
      {"/status/404", "404 status body"},
      {"/status/500", "500 status body"},
      {"/to?s=300&u=/r/0", "300 moved"},
      {"/to?s=301&u=/r/0", "200 done"},
      {"/to?s=303&u=r/0", "200 done"},
      {"/to?s=307&u=../r/0", "200 done"},
      {"/to?s=308&u=" + std::string("%2F%2F127.0.0.1:PORT/r/0"), "200 done"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    if (size_t p = path.find("PORT"); p != std::string::npos) {
      path.replace(p, 4, std::to_string(thread_->port()));
    }
    std::string want = c.want;
    if (size_t p = want.find("BASE"); p != std::string::npos) want.replace(p, 4, base_);
    auto resp = client.Get(base_ + path);
    std::string got;
    if (!resp) {
      got = "error: " + resp.error().message();
    } else {
      got = std::to_string(resp->status) + " " + readAll(*resp->body, 4096);
    }
    EXPECT_EQ(got, want) << path;
  }
}

TEST_F(HttpTest, BadRequestsFailBeforeSending) {
  Client client(Options());
  const std::string port = std::to_string(thread_->port());
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"key.bin", "Get \"key.bin\": unsupported protocol scheme \"\""},
      {"C:/keys/k.bin", "Get \"C:/keys/k.bin\": unsupported protocol scheme \"c\""},
      {"http:///x", "Get \"http:///x\": no host in request URL"},
      {"http://127.0.0.1:" + port + "/%zz",
       "parse \"http://127.0.0.1:" + port + "/%zz\": invalid URL escape \"%zz\""},
      {"http://u:secret@h h/",
       "parse \"http://u:***@h h/\": invalid character \" \" in host name"},
      // Redirect targets are held to the same rules.
      {base_ + "/to?u=ftp%3A%2F%2F127.0.0.1%3A" + port + "%2Fx",
       "Get \"ftp://127.0.0.1:" + port + "/x\": unsupported protocol scheme \"ftp\""},
      {base_ + "/to?u=file%3A%2F%2F%2Fetc%2Fpasswd",
       "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {base_ + "/to?u=http%3A%2F%2F%5B%3A%3A1",
       "Get \"" + base_ + "/to?u=http%3A%2F%2F%5B%3A%3A1\": failed to parse Location header "
       "\"http://[::1\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    auto resp = client.Get(c.url);
    ASSERT_FALSE(resp.has_value()) << c.url;
    EXPECT_EQ(resp.error().message(), c.want) << c.url;
  }
  EXPECT_EQ(hits_, 0);
}

TEST_F(HttpTest, HeadersSent) {
  // A browser's, with the spaces, parentheses and semicolons such values hold.
  const std::string browser =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/80.0.3987.163 Safari/537.36";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(thread_->port()) + "\n";
  const struct {
    std::string ua;
    std::string want;  // the echoed header lines
  } cases[] = {
      {browser, "Accept-Encoding: gzip\n" + host + "User-Agent: " + browser + "\n"},
      {"", "Accept-Encoding: gzip\n" + host},
      {"a\tb \xc3\xa9", "Accept-Encoding: gzip\n" + host + "User-Agent: a\tb \xc3\xa9\n"},
  };
  for (const auto& c : cases) {
    ClientOptions options = Options();
    options.userAgent = c.ua;
    Client client(options);
    EXPECT_EQ(Fetch(client, base_ + "/echo"), c.want) << c.ua;
  }
  // Default options: no User-Agent at all.
  ClientOptions bare;
  bare.environment.emplace();
  Client plain(bare);
  EXPECT_EQ(Fetch(plain, base_ + "/echo"), "Accept-Encoding: gzip\n" + host);

  // A control byte in the User-Agent stops the request before it is sent.
  for (const char* bad : {"a\r\nX-Injected: 1", "a\x7f", "\x01"}) {
    ClientOptions options = Options();
    options.userAgent = bad;
    Client client(options);
    EXPECT_EQ(Fetch(client, base_ + "/echo"),
              "error: Get \"" + base_ + "/echo\": invalid header field value for \"User-Agent\"")
        << bad;
  }
  EXPECT_EQ(hits_, 4);
}

// The caller's own fields: added in order, in place of the client's own
// field of the same name, none at all for an empty value; a bad one stops
// every request before it is sent.
TEST_F(HttpTest, CallersHeaderFields) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(thread_->port()) + "\n";
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    Fields fields;
    std::string want;  // the echoed header lines
  } cases[] = {
      {{{"X-B", "2"}, {"Referer", "https://site/"}, {"Cookie", "a=1; b=2"}},
       "Accept-Encoding: gzip\nCookie: a=1; b=2\n" + host +
           "Referer: https://site/\nUser-Agent: hlsfetch-test/1.0\nX-B: 2\n"},
      // Names go as given; they replace whatever their case.
      {{{"user-agent", "mine/2"}, {"Accept-Encoding", "identity"}},
       "Accept-Encoding: identity\n" + host + "user-agent: mine/2\n"},
      {{{"User-Agent", ""}, {"X-Empty", ""}}, "Accept-Encoding: gzip\n" + host},
      {{{"Accept", "application/vnd.apple.mpegurl"}},
       "Accept: application/vnd.apple.mpegurl\nAccept-Encoding: gzip\n" + host +
           "User-Agent: hlsfetch-test/1.0\n"},
  };
  for (const auto& c : cases) {
    ClientOptions options = Options();
    options.headers = c.fields;
    Client client(options);
    EXPECT_EQ(Fetch(client, base_ + "/echo"), c.want) << c.fields[0].first;
  }

  // A Range of the caller's replaces the client's: the server serves the
  // echo's first two bytes ("Ac" of "Accept-Encoding"), not bytes 5 and 6.
  ClientOptions ranged = Options();
  ranged.headers = {{"Range", "bytes=0-1"}};
  Client rangedClient(ranged);
  auto resp = rangedClient.Get(base_ + "/echo", ByteSpan{5, 2});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(readAll(*resp->body, 1024), "Ac");

  const int before = hits_;
  const std::pair<Fields, std::string> bad[] = {
      {{{"X A", "1"}}, "invalid header field name \"X A\""},
      {{{"X-A", "1\r\nX-B: 2"}}, "invalid header field value for \"X-A\""},
  };
  for (const auto& [fields, want] : bad) {
    ClientOptions options = Options();
    options.headers = fields;
    Client client(options);
    EXPECT_EQ(Fetch(client, base_ + "/echo"), "error: Get \"" + base_ + "/echo\": " + want);
  }
  EXPECT_EQ(hits_, before);
}

TEST_F(HttpTest, Credentials) {
  Client client(Options());
  std::string url = "http://user:p%40ss@127.0.0.1:" + std::to_string(thread_->port()) + "/echo";
  // base64("user:p@ss")
  EXPECT_THAT(Fetch(client, url), HasSubstr("Authorization: Basic dXNlcjpwQHNz\n"));

  // Errors never show the password.
  testing_support::RefusingPort closed;
  std::string down = "http://user:secret@127.0.0.1:" + std::to_string(closed.port()) + "/x";
  auto resp = client.Get(down);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message(),
              ::testing::StartsWith("Get \"http://user:***@127.0.0.1:" +
                                    std::to_string(closed.port()) + "/x\": "));
  EXPECT_THAT(resp.error().message(), Not(HasSubstr("secret")));
}

TEST_F(HttpTest, Referer) {
  const auto& pki = GetTestPki();
  if (!pki.error.empty()) GTEST_SKIP() << pki.error;
  httplib::SSLServer tls(pki.certFile.c_str(), pki.keyFile.c_str());
  std::atomic<int> tlsHits{0};
  addHandlers(tls, tlsHits);
  ServerThread tlsThread(tls);
  const std::string plain = base_;
  const std::string secure = "https://localhost:" + std::to_string(tlsThread.port());

  ClientOptions options = Options();
  options.caFile = pki.caFile;
  Client client(options);
  const struct {
    std::string first;
    std::string next;
    std::string referer;  // "" for none
  } cases[] = {
      {plain, plain, plain + "/to?u=ECHO"},
      {plain, secure, plain + "/to?u=ECHO"},
      {secure, secure, secure + "/to?u=ECHO"},
      {secure, plain, ""},
  };
  for (const auto& c : cases) {
    std::string echo = urlEncode(c.next + "/echo");
    std::string first = c.first + "/to?u=" + echo;
    std::string body = Fetch(client, first);
    if (c.referer.empty()) {
      EXPECT_THAT(body, Not(HasSubstr("Referer"))) << first;
    } else {
      // The test server shows header values percent-decoded.
      std::string want = c.referer;
      want.replace(want.find("ECHO"), 4, c.next + "/echo");
      EXPECT_THAT(body, HasSubstr("Referer: " + want + "\n")) << first;
    }
  }

  // The Referer drops the user information; the next URL, resolved against
  // the first, keeps it and so sends the credentials again.
  std::string withUser = "http://u:p@127.0.0.1:" + std::to_string(thread_->port());
  std::string body = Fetch(client, withUser + "/to?u=%2Fecho#frag");
  EXPECT_THAT(body, HasSubstr("Referer: " + plain + "/to?u=/echo\n"));
  EXPECT_THAT(body, HasSubstr("Authorization: Basic dTpw\n"));
}

TEST_F(HttpTest, GzipDecoded) {
  Client client(Options());
  auto resp = client.Get(base_ + "/gzip");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Header("Content-Encoding"), "");
  EXPECT_EQ(resp->Header("Content-Length"), "");
  EXPECT_EQ(resp->Header("content-type"), kBinary);
  EXPECT_EQ(readAll(*resp->body, 7), repeat("segment data, compressed in transit\n", 64));
}

// Only gzip, the coding asked for, is decoded; a body under any other label
// (servers send "binary", "UTF-8", "none", or "br" on a body that is not)
// reaches the caller exactly as sent, with its fields.
TEST_F(HttpTest, ContentCodings) {
  const std::string plain =
      repeat("segment data, compressed in transit\n", 64) + std::string("\0\xff\x1f\x8b", 4);
  // Random bytes do not compress: more than 1 MiB of gzip.
  const std::string big = bigBody().substr(0, 1536 * 1024);
  const std::string bigGzip = testing_support::Gzip(big);
  ASSERT_GT(bigGzip.size(), 1024u * 1024);
  const std::string gzipped = testing_support::Gzip(plain);
  static const std::string kCorrupt = "Error while processing content unencoding: ";
  const struct {
    const char* name;
    const char* coding;  // the Content-Encoding sent, "" for none
    std::string sent;
    bool chunked;  // in chunks of 4000 bytes rather than with a length
    const std::string& want;
    bool decoded;
    std::string error;  // the read error; the body read is then a prefix of `want`
  } cases[] = {
      {"gzip", "gzip", gzipped, false, plain, true, ""},
      {"x-gzip", "x-gzip", gzipped, false, plain, true, ""},
      {"big gzip in many chunks", "gzip", bigGzip, true, big, true, ""},
      {"binary", "binary", plain, false, plain, false, ""},
      {"UTF-8", "UTF-8", plain, false, plain, false, ""},
      {"none", "none", plain, false, plain, false, ""},
      {"br on a plain body", "br", plain, false, plain, false, ""},
      {"identity", "identity", plain, true, plain, false, ""},
      {"no coding", "", plain, false, plain, false, ""},
      {"deflate stays coded", "deflate", gzipped, false, gzipped, false, ""},
      {"corrupt gzip", "gzip", "not gzip at all!!!!!", false, plain, true,
       kCorrupt + "incorrect header check"},
      {"gzip cut short", "gzip", gzipped.substr(0, gzipped.size() - 4), true, plain, true,
       kCorrupt + "unexpected end of file"},
  };
  std::map<std::string, std::string> replies;  // by case name
  for (const auto& c : cases) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n";
    if (*c.coding != '\0') head += "Content-Encoding: " + std::string(c.coding) + "\r\n";
    if (!c.chunked) {
      replies[c.name] = head + "Content-Length: " + std::to_string(c.sent.size()) +
                        "\r\n\r\n" + c.sent;
      continue;
    }
    std::string reply = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < c.sent.size(); at += 4000) {
      std::string piece = c.sent.substr(at, 4000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      reply += size;
      reply += piece + "\r\n";
    }
    replies[c.name] = reply + "0\r\n\r\n";
  }
  // Keep-alive: a request for "/?<case name>" gets its case's reply, one
  // for "/head" the request header itself.
  RawServer server([&replies](int fd) {
    for (;;) {
      std::string head = RawServer::ReadRequestHead(fd);
      if (head.empty()) return;
      std::string path = testing_support::RequestPath(head);
      if (path == "/head") {
        RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(head.size()) + "\r\n\r\n" + head);
      } else {
        RawServer::SendAll(fd, replies.at(PercentDecode(path.substr(2))));
      }
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

  Client client(Options());
  for (const auto& c : cases) {
    // Small reads leave decoded bytes with the decoder between calls.
    for (size_t chunk : {size_t{7}, size_t{65536}, size_t{0}}) {
      SCOPED_TRACE(std::string(c.name) + (chunk == 0 ? ", WriteTo" : ", reads of " +
                                                                          std::to_string(chunk)));
      auto resp = client.Get(base + "?" + c.name);
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ(resp->Header("Content-Encoding"), c.decoded ? "" : c.coding);
      EXPECT_EQ(resp->Header("Content-Length"),
                c.decoded || c.chunked ? "" : std::to_string(c.sent.size()));
      EXPECT_EQ(resp->Header("Content-Type"), "video/mp2t");
      Error err;
      std::string got = readBody(*resp->body, chunk, &err);
      EXPECT_EQ(err.message(), c.error);
      if (c.error.empty()) {
        EXPECT_TRUE(got == c.want) << got.size() << " bytes, want " << c.want.size();
      } else {
        EXPECT_TRUE(c.want.starts_with(got)) << got.size() << " bytes";
      }
    }
  }

  // What is asked for: gzip, but no coding at all for a byte range.
  auto whole = client.Get(base + "head");
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_THAT(readAll(*whole->body, 4096), HasSubstr("\r\nAccept-Encoding: gzip\r\n"));
  auto ranged = client.Get(base + "head", ByteSpan{5, 10});
  ASSERT_TRUE(ranged.has_value()) << ranged.error().message();
  std::string rangedHead = readAll(*ranged->body, 4096);
  EXPECT_THAT(rangedHead, HasSubstr("\r\nAccept-Encoding: identity\r\n"));
  EXPECT_THAT(rangedHead, HasSubstr("\r\nRange: bytes=5-14\r\n"));
}

TEST_F(HttpTest, NotFoundIsAResponse) {
  Client client(Options());
  auto resp = client.Get(base_ + "/status/404");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->Header("Content-Length"), "11");
  EXPECT_EQ(readAll(*resp->body, 100), "status body");
}

TEST_F(HttpTest, ReadAndWriteToAgree) {
  Client client(Options());
  for (size_t chunk : {size_t{1000}, size_t{1} << 20, size_t{0}}) {
    auto resp = client.Get(base_ + "/big");
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    std::string got;
    if (chunk == 0) {
      StringSink sink;
      EXPECT_FALSE(resp->body->WriteTo(sink)) << "WriteTo";
      got = std::move(sink.data);
    } else {
      Error err;
      got = readAll(*resp->body, chunk, &err);
      EXPECT_FALSE(err) << chunk << ": " << err.message();
    }
    EXPECT_TRUE(got == bigBody()) << chunk << ": " << got.size() << " bytes";
  }
}

TEST_F(HttpTest, SinkErrorComesBackUnchanged) {
  struct FailingSink : Sink {
    WriteResult Write(std::span<const uint8_t> p) override {
      if (++writes == 2) return WriteResult{0, failure};
      return WriteResult{static_cast<int64_t>(p.size()), Error()};
    }
    int writes = 0;
    Error failure = Error::New("disk full");
  };
  Client client(Options());
  auto resp = client.Get(base_ + "/big");
  ASSERT_TRUE(resp.has_value());
  FailingSink sink;
  Error err = resp->body->WriteTo(sink);
  EXPECT_TRUE(err.Is(sink.failure)) << err.message();
  EXPECT_EQ(sink.writes, 2);
  resp->body.reset();
  EXPECT_EQ(Fetch(client, base_ + "/r/0"), "done");
}

TEST_F(HttpTest, ConnectionReuse) {
  Client client(Options());
  // A body read to its end hands the connection back for the next request.
  std::string port = Fetch(client, base_ + "/port");
  EXPECT_EQ(Fetch(client, base_ + "/port"), port);
  EXPECT_EQ(Fetch(client, base_ + "/r/2"), "done");  // redirect bodies are drained
  EXPECT_EQ(Fetch(client, base_ + "/port"), port);

  // A body closed early ends its connection; the client carries on.
  auto resp = client.Get(base_ + "/big");
  ASSERT_TRUE(resp.has_value());
  uint8_t buf[1000];
  EXPECT_EQ(resp->body->Read(buf).n, sizeof buf);
  resp->body->Close();
  std::string after = Fetch(client, base_ + "/port");
  EXPECT_NE(after, port);
  EXPECT_THAT(after, ::testing::MatchesRegex("[0-9]+"));

  // So does a body still open when the next request starts.
  auto open = client.Get(base_ + "/big");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(Fetch(client, base_ + "/r/0"), "done");
  ReadResult stale = open->body->Read(buf);
  EXPECT_EQ(stale.err.message(), "read on a closed response body");
}

TEST_F(HttpTest, StallFails) {
  static const struct {
    const char* name;
    const char* reply;  // sent after the request, then nothing more
    bool headerArrives;
  } cases[] = {
      {"silent", "", false},
      {"half a header", "HTTP/1.1 200 OK\r\nContent-Le", false},
      {"body stops", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true},
  };
  for (const auto& c : cases) {
    RawServer server([&c](int fd) {
      if (!RawServer::ReadRequest(fd)) return;
      RawServer::SendAll(fd, c.reply);
      RawServer::ReadUntilClosed(fd);
    });
    ClientOptions options = Options();
    options.stallTimeout = std::chrono::milliseconds(500);
    Client client(options);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto resp = client.Get(url);
    if (!c.headerArrives) {
      ASSERT_FALSE(resp.has_value()) << c.name;
      EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": no data received for 500ms")
          << c.name;
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << c.name;
    Error err;
    EXPECT_EQ(readAll(*resp->body, 4096, &err), "0123456789") << c.name;
    EXPECT_EQ(err.message(), "no data received for 500ms") << c.name;
  }
}

// A stop requested from another thread ends whatever the client is waiting
// for, long before the stall limit would, and everything after it.
TEST_F(HttpTest, StopEndsWaits) {
  static const struct {
    const char* name;
    const char* reply;  // sent after the request, then nothing more
    bool headerArrives;
    bool writeTo;  // the body goes to a sink rather than through Read
  } cases[] = {
      {"waiting for the header", "", false, false},
      {"reading the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true,
       false},
      {"writing the body to a sink",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true, true},
  };
  for (const auto& c : cases) {
    std::promise<void> answered;
    std::once_flag once;
    RawServer server([&](int fd) {
      if (!RawServer::ReadRequest(fd)) return;
      RawServer::SendAll(fd, c.reply);
      std::call_once(once, [&] { answered.set_value(); });
      RawServer::ReadUntilClosed(fd);
    });
    std::stop_source stop;
    ClientOptions options = Options();
    // Far beyond any test's time limit: a stop that only the stall bound
    // would notice shows as a test that never ends.
    options.stallTimeout = std::chrono::hours(1);
    options.stop = stop.get_token();
    Client client(options);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::string canceled = "Get \"" + url + "\": canceled";
    // Once the server has answered all it will, the client is (or soon
    // will be) waiting on the network.
    std::jthread stopper([&] {
      answered.get_future().wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.request_stop();
    });

    auto resp = client.Get(url);
    if (!c.headerArrives) {
      ASSERT_FALSE(resp.has_value()) << c.name;
      EXPECT_EQ(resp.error().message(), canceled) << c.name;
      EXPECT_TRUE(resp.error().Is(ErrCanceled)) << c.name;
    } else {
      ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().message();
      Error err;
      std::string got;
      if (c.writeTo) {
        StringSink sink;
        err = resp->body->WriteTo(sink);
        got = sink.data;
      } else {
        got = readAll(*resp->body, 4096, &err);
      }
      EXPECT_EQ(got, "0123456789") << c.name;
      EXPECT_TRUE(err.Is(ErrCanceled)) << c.name << ": " << err.message();
      EXPECT_EQ(err.message(), "canceled") << c.name;
      // Every later read says the same.
      uint8_t buf[16];
      EXPECT_TRUE(resp->body->Read(buf).err.Is(ErrCanceled)) << c.name;
    }
    stopper.join();
    // A stopped client sends nothing more.
    auto again = client.Get(url);
    ASSERT_FALSE(again.has_value()) << c.name;
    EXPECT_EQ(again.error().message(), canceled) << c.name;
  }
}

// A server that closes the connection mid-body ends the read with curl's
// word for it as soon as the reader gets there, however much of the body
// was held back (paused) while the reader was away.
TEST_F(HttpTest, ClosedConnectionEndsTheBody) {
  const std::string part = bigBody().substr(0, 600 * 1024);
  std::string chunked;
  for (size_t at = 0; at < part.size(); at += 10000) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", std::min<size_t>(10000, part.size() - at));
    chunked += size;
    chunked += part.substr(at, 10000);
    chunked += "\r\n";
  }
  const struct {
    const char* name;
    std::string reply;
    const char* error;
  } cases[] = {
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + part,
       "transfer closed with 434176 bytes remaining to read"},
      {"chunked body without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "transfer closed with outstanding read data remaining"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{7}, size_t{100000}, size_t{0}}) {
      for (int waitMs : {0, 200}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(chunk) + " " +
                     std::to_string(waitMs));
        RawServer server([&c](int fd) {
          if (RawServer::ReadRequest(fd)) RawServer::SendAll(fd, c.reply);
        });
        ClientOptions options = Options();
        options.stallTimeout = std::chrono::seconds(20);
        Client client(options);
        auto resp = client.Get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
        ASSERT_TRUE(resp.has_value()) << resp.error().message();
        // The rest of the body and the close reach the client meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        Error err;
        std::string got = readBody(*resp->body, chunk, &err);
        EXPECT_TRUE(got == part) << got.size() << " bytes";
        EXPECT_EQ(err.message(), c.error);
      }
    }
  }
}

TEST_F(HttpTest, BrokenBodyIsAReadError) {
  const struct {
    const char* name;
    std::string reply;
    const char* delivered;
    const char* error;  // part of the message
  } cases[] = {
      {"short body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x'),
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       "transfer closed with 50 bytes remaining to read"},
      {"corrupt gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n"
       "not gzip at all!!!!!",
       "", "content"},
  };
  for (bool useWriteTo : {false, true}) {
    for (const auto& c : cases) {
      RawServer server([&c](int fd) {
        if (RawServer::ReadRequest(fd)) RawServer::SendAll(fd, c.reply);
      });
      Client client(Options());
      auto resp = client.Get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
      ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().message();
      EXPECT_EQ(resp->status, 200) << c.name;
      std::string got;
      Error err;
      if (useWriteTo) {
        StringSink sink;
        err = resp->body->WriteTo(sink);
        got = sink.data;
      } else {
        got = readAll(*resp->body, 7, &err);
      }
      EXPECT_EQ(got, c.delivered) << c.name << " " << useWriteTo;
      EXPECT_THAT(err.message(), HasSubstr(c.error)) << c.name << " " << useWriteTo;
    }
  }
}

}  // namespace
}  // namespace hlsfetch
