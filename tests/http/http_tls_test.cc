// The HTTP client against TLS servers: certificate checks with a CA made by
// the test, and HTTP/2 negotiated with a real nginx.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "http/http_test_support.h"
#include "net/client.h"
#include "net/trust.h"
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

// Clients that share one store of roots, and no CA file of their own: only
// the store can make them trust the test CA.
class HttpTlsSharedRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pki_.error.empty()) GTEST_SKIP() << pki_.error;
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "application/octet-stream");
    });
    thread_.emplace(server_);
    port_ = std::to_string(thread_->port());
  }

  static ClientOptions sharing(std::shared_ptr<TrustStore> trust) {
    ClientOptions o = optionsWithCa("");
    o.trust = std::move(trust);
    return o;
  }

  // The body of GET `url`, or the error's text.
  static std::string fetch(Client& client, const std::string& url) {
    auto resp = client.Get(url);
    if (!resp) return resp.error().message();
    Error err;
    std::string body = readAll(*resp->body, 100, &err);
    return err ? err.message() : body;
  }

  const testing_support::TestPki& pki_ = GetTestPki();
  httplib::SSLServer server_{pki_.certFile.c_str(), pki_.keyFile.c_str()};
  std::optional<ServerThread> thread_;
  std::string port_;
};

TEST_F(HttpTlsSharedRootsTest, OneStoreServesEveryConnectionOfEveryClient) {
  // The store reads its file once: gone after the first connection, it is
  // missed by no later one, of this client or another.
  testing_support::TempDir dir;
  const std::string caCopy = dir.Join("ca.pem");
  testing_support::WriteFile(caCopy, testing_support::ReadFile(pki_.caFile));
  auto trust = std::make_shared<TrustStore>(caCopy);

  Client first(sharing(trust));
  EXPECT_EQ(fetch(first, "https://localhost:" + port_ + "/"), "secure");
  ASSERT_EQ(std::remove(caCopy.c_str()), 0);
  EXPECT_EQ(first.trust(), trust);
  // Another host name: a new connection of the same client.
  EXPECT_EQ(fetch(first, "https://127.0.0.1:" + port_ + "/"), "secure");
  Client second(sharing(first.trust()));
  EXPECT_EQ(fetch(second, "https://localhost:" + port_ + "/"), "secure");

  // Clients on threads of their own connect at once, the first ones while
  // a fresh store is still being read.
  auto fresh = std::make_shared<TrustStore>(pki_.caFile);
  constexpr int kClients = 4;
  std::vector<std::string> got(kClients * 2);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        Client client(sharing(fresh));
        got[i * 2] = fetch(client, "https://localhost:" + port_ + "/");
        got[i * 2 + 1] = fetch(client, "https://127.0.0.1:" + port_ + "/");
      });
    }
  }
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "secure") << "request " << i;
}

TEST_F(HttpTlsSharedRootsTest, StoreThatCannotVerifyFailsEveryClient) {
  testing_support::TempDir dir;
  const std::string missing = dir.Join("missing.pem");
  const std::string url = "https://localhost:" + port_ + "/";
  const struct {
    const char* name;
    std::shared_ptr<TrustStore> trust;
    std::string caFile;  // the clients' own, which the store overrides
    std::string want;
  } cases[] = {
      {"system roots", std::make_shared<TrustStore>(), pki_.caFile,
       "Get \"" + url +
           "\": SSL certificate problem: unable to get local issuer certificate (use -cacert "
           "FILE to trust a private CA)"},
      {"missing file", std::make_shared<TrustStore>(missing), "",
       "Get \"" + url + "\": error setting certificate file: " + missing},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 2; ++i) {
      ClientOptions o = sharing(c.trust);
      o.caFile = c.caFile;
      Client client(o);
      // The second request comes after the store's first answer.
      EXPECT_EQ(fetch(client, url), c.want) << c.name << ", client " << i;
      EXPECT_EQ(fetch(client, url), c.want) << c.name << ", client " << i;
    }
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
