// The HTTP client against TLS servers: certificate checks with a CA made by
// the test, and HTTP/2 negotiated with a real nginx.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <random>

#include "http/http_test_support.h"
#include "http.h"
#include "support/nginx.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using ::testing::HasSubstr;
using testing_support::GetTestPki;
using testing_support::ServerThread;

std::string readAll(Body& body, size_t chunk, Error* err) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    ReadResult r = body.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) *err = r.err;
    if (r.err || r.eof) return out;
  }
}

ClientOptions optionsWithCa(const std::string& caFile) {
  ClientOptions o;
  o.caFile = caFile;
  o.environment.emplace();  // no proxy
  return o;
}

TEST(HttpTlsTest, CertificateChecks) {
  const auto& pki = GetTestPki();
  if (!pki.error.empty()) GTEST_SKIP() << pki.error;
  httplib::SSLServer good(pki.certFile.c_str(), pki.keyFile.c_str());
  httplib::SSLServer wrongHost(pki.wrongHostCertFile.c_str(), pki.wrongHostKeyFile.c_str());
  for (httplib::Server* s : {static_cast<httplib::Server*>(&good),
                             static_cast<httplib::Server*>(&wrongHost)}) {
    s->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "application/octet-stream");
    });
  }
  ServerThread goodThread(good);
  ServerThread wrongThread(wrongHost);
  const std::string goodPort = std::to_string(goodThread.port());
  const std::string wrongPort = std::to_string(wrongThread.port());

  const struct {
    std::string caFile;
    std::string url;
    std::string want;  // the body, or a part of the error
  } cases[] = {
      {pki.caFile, "https://localhost:" + goodPort + "/", "secure"},
      {pki.caFile, "https://127.0.0.1:" + goodPort + "/", "secure"},
      {pki.caFile, "https://localhost:" + wrongPort + "/",
       "Get \"https://localhost:" + wrongPort +
           "/\": SSL: no alternative certificate subject name matches target host name "
           "'localhost'"},
      // The system's roots do not know the test CA.
      {"", "https://localhost:" + goodPort + "/",
       "Get \"https://localhost:" + goodPort +
           "/\": SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    Client client(optionsWithCa(c.caFile));
    auto resp = client.Get(c.url);
    if (!resp) {
      EXPECT_THAT(resp.error().message(), HasSubstr(c.want)) << c.url << " " << c.caFile;
      continue;
    }
    Error err;
    EXPECT_EQ(readAll(*resp->body, 100, &err), c.want) << c.url << " " << c.caFile;
  }
}

TEST(HttpTlsTest, Http2WithNginx) {
  if (testing_support::NginxBinary().empty()) GTEST_SKIP() << "nginx is not installed";
  const auto& pki = GetTestPki();
  if (!pki.error.empty()) GTEST_SKIP() << pki.error;
  testing_support::TempDir root;
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(11);
  for (char& c : content) c = static_cast<char>(rng());
  testing_support::WriteFile(root.Join("seg.ts"), content);
  testing_support::Nginx nginx({root.path(), pki.certFile, pki.keyFile, ""});
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  Client client(optionsWithCa(pki.caFile));
  const std::string url = nginx.BaseUrl() + "/seg.ts";
  // Small reads pause and resume the stream many times; WriteTo does not.
  for (size_t chunk : {size_t{1000}, size_t{0}}) {
    auto resp = client.Get(url);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->proto, "HTTP/2");
    EXPECT_EQ(resp->status, 200);
    std::string got;
    Error err;
    if (chunk == 0) {
      struct StringSink : Sink {
        WriteResult Write(std::span<const uint8_t> p) override {
          data.append(reinterpret_cast<const char*>(p.data()), p.size());
          return WriteResult{static_cast<int64_t>(p.size()), Error()};
        }
        std::string data;
      } sink;
      err = resp->body->WriteTo(sink);
      got = std::move(sink.data);
    } else {
      got = readAll(*resp->body, chunk, &err);
    }
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(got == content) << chunk << ": " << got.size() << " bytes";
  }

  // A stream closed early is reset; the client goes on.
  auto resp = client.Get(url);
  ASSERT_TRUE(resp.has_value());
  uint8_t buf[100];
  EXPECT_EQ(resp->body->Read(buf).n, sizeof buf);
  resp->body->Close();
  auto missing = client.Get(nginx.BaseUrl() + "/missing.ts");
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace hlsfetch
