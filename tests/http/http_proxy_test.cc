// The HTTP client through a real tinyproxy on 127.0.0.1. Loopback targets
// are never proxied, so requests meant for the proxy name the test servers
// as "127.1": our rules take it for a host name, while the proxy's resolver
// (and curl's URL parser) read it as 127.0.0.1.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http/http_test_support.h"
#include "net/client.h"
#include "support/nginx.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::GetTestPki;
using testing_support::ServerThread;

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// tinyproxy in the foreground on a free port, logging requests to a file;
// stopped by PID when the object goes away.
class Tinyproxy {
 public:
  Tinyproxy(const std::vector<int>& connectPorts, const std::string& basicAuth) {
    for (int attempt = 0; attempt < 5 && !(server_ && server_->ok()); ++attempt) {
      port_ = testing_support::FreePort();
      std::string conf = "Port " + std::to_string(port_) +
                         "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + LogPath() +
                         "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
                         "ViaProxyName \"test-proxy\"\n";
      for (int p : connectPorts) conf += "ConnectPort " + std::to_string(p) + "\n";
      if (!basicAuth.empty()) conf += "BasicAuth " + basicAuth + "\n";
      testing_support::WriteFile(dir_.Join("tinyproxy.conf"), conf);
      server_.reset();
      server_ = std::make_unique<testing_support::ServerProcess>(
          std::vector<std::string>{kTinyproxy, "-d", "-c", dir_.Join("tinyproxy.conf")}, port_);
    }
  }

  bool ok() const { return server_ && server_->ok(); }
  int port() const { return port_; }
  std::string Log() const {
    return testing_support::FileExists(LogPath()) ? testing_support::ReadFile(LogPath())
                                                  : "";
  }

 private:
  std::string LogPath() const { return dir_.Join("tinyproxy.log"); }

  testing_support::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing_support::ServerProcess> server_;
};

ClientOptions optionsWith(std::map<std::string, std::string> env,
                          const std::string& caFile = "") {
  ClientOptions o;
  o.environment = std::move(env);
  o.caFile = caFile;
  return o;
}

// The body of GET `url`, "<status>" when it is not 200, or "error: ...".
std::string fetch(const ClientOptions& options, const std::string& url) {
  Client client(options);
  auto resp = client.Get(url);
  if (!resp) return "error: " + resp.error().message();
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    ReadResult r = resp->body->Read(buf);
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) return "read error: " + r.err.message();
    if (r.eof) break;
  }
  return resp->status == 200 ? out : std::to_string(resp->status);
}

void addEcho(httplib::Server& s) {
  s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    std::string out = "echo\n";
    for (const auto& [k, v] : req.headers) out += k + ": " + v + "\n";
    res.set_content(out, "application/octet-stream");
  });
}

class HttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  }
};

TEST_F(HttpProxyTest, HttpsTunnelsThroughHttpProxy) {
  const auto& pki = GetTestPki();
  if (!pki.error.empty()) GTEST_SKIP() << pki.error;
  httplib::SSLServer server(pki.certFile.c_str(), pki.keyFile.c_str());
  addEcho(server);
  ServerThread thread(server);
  Tinyproxy proxy({thread.port()}, "");
  ASSERT_TRUE(proxy.ok());
  const std::string target = "127.0.0.1:" + std::to_string(thread.port());
  const std::string url = "https://127.1:" + std::to_string(thread.port()) + "/echo";
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());

  // Only HTTP_PROXY is set: https goes through it too, inside a CONNECT
  // tunnel, so the proxy sees no request of its own to mark.
  std::string body = fetch(optionsWith({{"HTTP_PROXY", proxyUrl}}, pki.caFile), url);
  EXPECT_THAT(body, HasSubstr("echo\n"));
  EXPECT_THAT(body, Not(HasSubstr("Via:")));
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT " + target));

  // An exception list of "*" turns the proxy off.
  // (The proxy logs the end of the first tunnel whenever it gets to it, so
  // count requests rather than comparing the whole log.)
  auto requests = [&] {
    std::string log = proxy.Log();
    size_t n = 0;
    for (size_t at = log.find("Request ("); at != std::string::npos;
         at = log.find("Request (", at + 1)) {
      ++n;
    }
    return n;
  };
  size_t before = requests();
  body = fetch(optionsWith({{"HTTP_PROXY", proxyUrl}, {"NO_PROXY", "*"}}, pki.caFile), url);
  EXPECT_THAT(body, HasSubstr("echo\n"));
  EXPECT_EQ(requests(), before);
}

TEST_F(HttpProxyTest, HttpGoesThroughProxyWithCredentials) {
  httplib::Server server;
  addEcho(server);
  ServerThread thread(server);
  Tinyproxy proxy({}, "user s3cret");
  ASSERT_TRUE(proxy.ok());
  const std::string port = std::to_string(thread.port());
  const std::string proxyAt = "127.0.0.1:" + std::to_string(proxy.port());
  const std::map<std::string, std::string> withCredentials = {
      {"HTTP_PROXY", "http://user:s3cret@" + proxyAt}};

  std::string body = fetch(optionsWith(withCredentials), "http://127.1:" + port + "/echo");
  EXPECT_THAT(body, HasSubstr("echo\n"));
  EXPECT_THAT(body, HasSubstr("Via: 1.1 test-proxy"));

  // Without them the proxy answers for itself.
  EXPECT_EQ(fetch(optionsWith({{"http_proxy", proxyAt}}), "http://127.1:" + port + "/echo"),
            "407");

  // Loopback names and addresses never use the proxy, whatever the
  // environment says.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    body = fetch(optionsWith(withCredentials), "http://" + host + ":" + port + "/echo");
    EXPECT_THAT(body, HasSubstr("echo\n")) << host;
    EXPECT_THAT(body, Not(HasSubstr("Via:"))) << host;
  }

  // In a CGI environment the http proxy value is refused.
  std::map<std::string, std::string> cgi = withCredentials;
  cgi["REQUEST_METHOD"] = "GET";
  EXPECT_EQ(fetch(optionsWith(cgi), "http://127.1:" + port + "/echo"),
            "error: Get \"http://127.1:" + port +
                "/echo\": refusing to use the HTTP_PROXY value: REQUEST_METHOD is set");
}

}  // namespace
}  // namespace hlsfetch
