// Servers and networks that misbehave. The built tool meets each fault on
// the playlist, a key or a segment; every run that cannot complete ends with
// exit status 1 and its message, and never leaves an output file behind as
// if it had succeeded. Faults that would take the tool's real time bounds
// (a server that never answers) are driven through the client itself with a
// short bound.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/log.h"
#include "http/http_test_support.h"
#include "net/client.h"
#include "net/location.h"
#include "store/output.h"
#include "support/log_capture.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::CountOpenFds;
using testing_support::FileExists;
using testing_support::GetTestPki;
using testing_support::Hex;
using testing_support::ProcResult;
using testing_support::RawServer;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::RunTool;
using testing_support::ServerThread;
using testing_support::Stream;
using testing_support::TempDir;
using testing_support::ToolWorkDir;

// Reads a request header; returns its path, or "" when the peer closed first.
std::string ReadRequestPath(int fd) {
  std::string seen = RawServer::ReadRequestHead(fd);
  if (seen.empty()) return "";
  size_t sp = seen.find(' ');
  return seen.substr(sp + 1, seen.find(' ', sp + 1) - sp - 1);
}

// Closing after this sends a reset instead of an orderly end.
void ResetOnClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::string Head(int status, const std::string& fields) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + fields +
         "\r\n";
}

std::string Ok(const std::string& body) {
  return Head(200, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// A server that answers one request per connection: `fault` answers the
// requests it claims (returns true for), the stream's files answer the rest.
class ScriptedServer {
 public:
  using Fault = std::function<bool(int fd, const std::string& path, int nth)>;

  ScriptedServer(const Stream& stream, Fault fault)
      : fault_(std::move(fault)), server_([this](int fd) { Serve(fd); }) {
    for (const auto& [name, content] : stream.Files()) files_.emplace_back("/" + name, content);
    files_.emplace_back("/list.m3u8", stream.Playlist());
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

 private:
  // Runs on the server's one thread: no lock needed.
  void Serve(int fd) {
    std::string path = ReadRequestPath(fd);
    if (path.empty()) return;
    int nth = counts_[path]++;
    if (fault_ && fault_(fd, path, nth)) return;
    for (const auto& [name, content] : files_) {
      if (name == path) return RawServer::SendAll(fd, Ok(content));
    }
    RawServer::SendAll(fd, Head(404, "Content-Length: 0\r\n"));
  }

  Fault fault_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::map<std::string, int> counts_;
  RawServer server_;  // last: stopped before the rest goes
};

constexpr size_t kSegmentSize = 40000;
const std::string kKey = "k3y-0f-the-test!";

// How a server misbehaves on one request.
using Misbehave = std::function<void(int fd, const std::string& body)>;

struct Fault {
  const char* name;
  Misbehave act;
  // The start of the message the tool writes about it (after the
  // "download seg 0 from <url> error: " or similar family prefix given by
  // the test), and a part of the rest that names the cause.
  const char* cause;
};

void ResetBeforeAnswer(int fd, const std::string&) { ResetOnClose(fd); }

void ResetAfter(int fd, const std::string& body, size_t sent) {
  RawServer::SendAll(fd, Head(200, "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                             body.substr(0, sent));
  ResetOnClose(fd);
}

// Faults that break a response body the tool has started to take in.
const std::vector<Fault>& BodyFaults() {
  static const std::vector<Fault> faults = {
      {"reset at the start of the body",
       [](int fd, const std::string& body) { ResetAfter(fd, body, 0); }, ""},
      {"reset in the middle of the body",
       [](int fd, const std::string& body) { ResetAfter(fd, body, body.size() / 2); }, ""},
      {"reset at the last byte of the body",
       [](int fd, const std::string& body) { ResetAfter(fd, body, body.size() - 1); }, ""},
      {"body shorter than announced",
       [](int fd, const std::string& body) {
         RawServer::SendAll(fd, Head(200, "Content-Length: " + std::to_string(body.size()) +
                                              "\r\n") +
                                    body.substr(0, body.size() / 2));
       },
       "transfer closed with"},
      {"chunked body without its last chunk",
       [](int fd, const std::string& body) {
         char size[32];
         std::snprintf(size, sizeof size, "%zx\r\n", body.size() / 2);
         RawServer::SendAll(fd, Head(200, "Transfer-Encoding: chunked\r\n") + size +
                                    body.substr(0, body.size() / 2) + "\r\n");
       },
       "transfer closed with outstanding read data remaining"},
      {"corrupt gzip body",
       [](int fd, const std::string&) {
         const std::string junk = "this is not a gzip stream at all";
         RawServer::SendAll(
             fd, Head(200, "Content-Encoding: gzip\r\nContent-Length: " +
                               std::to_string(junk.size()) + "\r\n") +
                     junk);
       },
       "content"},
  };
  return faults;
}

// Faults that come before any response: the request itself fails.
const std::vector<Fault>& RequestFaults() {
  static const std::vector<Fault> faults = {
      {"reset before any answer", ResetBeforeAnswer, ""},
      {"header that never ends",
       [](int fd, const std::string&) {
         std::string head = "HTTP/1.1 200 OK\r\nX-Filler: ";
         RawServer::SendAll(fd, head);
         // Far beyond any sane header; the client must give up, not grow.
         const std::string filler(64 * 1024, 'a');
         for (int i = 0; i < 64; ++i) RawServer::SendAll(fd, filler);
       },
       ""},
      {"redirect to file://",
       [](int fd, const std::string&) {
         RawServer::SendAll(fd, Head(302, "Location: file:///etc/passwd\r\nContent-Length: 0\r\n"));
       },
       "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"redirect to ftp://",
       [](int fd, const std::string&) {
         RawServer::SendAll(
             fd, Head(301, "Location: ftp://127.0.0.1/seg0.ts\r\nContent-Length: 0\r\n"));
       },
       "Get \"ftp://127.0.0.1/seg0.ts\": unsupported protocol scheme \"ftp\""},
  };
  return faults;
}

class FaultsTest : public ::testing::Test {
 protected:
  FaultsTest() {
    plain_.Segment(kSegmentSize);
    encrypted_.SetKey(kKey);
    encrypted_.Segment(kSegmentSize);
  }

  ProcResult Run(const ScriptedServer& server, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-retry", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return work_.Fetch(server.Url("/list.m3u8"), args);
  }

  ToolWorkDir work_;
  Stream plain_;
  Stream encrypted_;
};

// A segment whose every attempt meets the fault ends the run: one message
// per attempt, the final one, status 1 and no output file. When only the
// first attempt meets it, the retry stores the segment and the output is
// exact.
TEST_F(FaultsTest, SegmentFaults) {
  struct Case {
    const Fault* fault;
    bool encrypted;
    std::string family;  // with {url} for the segment's URL
  };
  std::vector<Case> cases;
  for (const Fault& f : BodyFaults()) {
    cases.push_back({&f, false, "seg 0 write error: "});
    // Through the decrypting writer the same faults take the same road;
    // two of them show it.
    if (&f == &BodyFaults()[1] || &f == &BodyFaults()[3]) {
      cases.push_back({&f, true, "seg 0 decrypt/write error: "});
    }
  }
  for (const Fault& f : RequestFaults()) {
    cases.push_back({&f, false, "download seg 0 from {url} error: "});
  }
  static const Fault k503 = {"503",
                             [](int fd, const std::string&) {
                               RawServer::SendAll(fd, Head(503, "Content-Length: 4\r\n") + "busy");
                             },
                             ""};
  cases.push_back({&k503, false, "download seg 0 from {url} response not good"});

  for (const Case& c : cases) {
    for (bool recovers : {false, true}) {
      SCOPED_TRACE(std::string(c.fault->name) + (c.encrypted ? ", encrypted" : "") +
                   (recovers ? ", recovers" : ""));
      const Stream& stream = c.encrypted ? encrypted_ : plain_;
      const std::string served = stream.Files()[0].second;
      ScriptedServer server(stream, [&](int fd, const std::string& path, int nth) {
        if (path != "/seg0.ts" || (recovers && nth > 0)) return false;
        c.fault->act(fd, served);
        return true;
      });
      std::vector<std::string> extra = {"-thread", "1"};
      if (c.encrypted) extra.insert(extra.end(), {"-key", Hex(kKey)});
      ProcResult r = Run(server, extra);

      std::string family = c.family;
      if (size_t p = family.find("{url}"); p != std::string::npos) {
        family.replace(p, 5, server.Url("/seg0.ts"));
      }
      std::vector<std::string> err = Lines(r.err);
      if (recovers) {
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_TRUE(ReadFile(work_.out()) == stream.Plaintext()) << "output differs";
        EXPECT_TRUE(std::filesystem::is_empty(work_.tmp()));
        EXPECT_THAT(Lines(r.out), ::testing::Contains("retry seg 0: 1"));
      } else {
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(err.size(), 3u) << r.err;
        EXPECT_EQ(err[2], "seg 0 failed after 1 retries");
        EXPECT_FALSE(FileExists(work_.out()));
        EXPECT_THAT(Lines(r.out), ::testing::Not(::testing::Contains("merging...")));
      }
      for (size_t i = 0; i + (recovers ? 0 : 1) < err.size(); ++i) {
        EXPECT_THAT(err[i], StartsWith(family));
        EXPECT_THAT(err[i], HasSubstr(c.fault->cause));
        if (family.ends_with(": ")) {
          EXPECT_GT(err[i].size(), family.size()) << "no cause given";
        }
      }
    }
  }
}

// With -retry 0 the playlist and the keys get one attempt: a fault ends the
// run with the run sequence's fatal line, before any segment is stored.
TEST_F(FaultsTest, PlaylistAndKeyFaults) {
  struct Case {
    std::string name;
    std::string path;  // the request that misbehaves
    Misbehave act;
    std::string want;  // whole line, or its start when `prefixOnly`
    bool prefixOnly;
  };
  std::vector<Case> cases;
  for (const auto* faults : {&BodyFaults(), &RequestFaults()}) {
    for (const Fault& f : *faults) {
      cases.push_back({std::string("playlist: ") + f.name, "/list.m3u8", f.act,
                       "decode m3u8 file failed: ", true});
      cases.push_back({std::string("key: ") + f.name, "/key.bin", f.act,
                       "download failed: fetch key failed: ", true});
    }
  }
  cases.push_back({"playlist: 503 to every request", "*",
                   [](int fd, const std::string&) {
                     RawServer::SendAll(fd, Head(503, "Content-Length: 19\r\n") +
                                                "Service Unavailable");
                   },
                   "decode m3u8 file failed: #EXTM3U absent (server answered 503 Service Unavailable)",
                   false});
  cases.push_back({"key: 503", "/key.bin",
                   [](int fd, const std::string&) {
                     RawServer::SendAll(fd, Head(503, "Content-Length: 16\r\n") +
                                                std::string(16, 'x'));
                   },
                   "download failed: fetch key failed: key server answered 503", false});

  Stream stream;
  stream.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
  stream.AddFile("key.bin", kKey);
  stream.SetKey(kKey);
  stream.Segments(3, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(stream, [&](int fd, const std::string& path, int) {
      if (c.path != "*" && path != c.path) return false;
      const std::string body = path == "/key.bin" ? kKey : stream.Playlist();
      c.act(fd, body);
      return true;
    });
    ProcResult r = Run(server, {"-retry", "0"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    if (c.prefixOnly) {
      EXPECT_THAT(err[0], StartsWith(c.want));
      EXPECT_GT(err[0].size(), c.want.size());
    } else {
      EXPECT_EQ(err[0], c.want);
    }
    EXPECT_FALSE(FileExists(work_.out()));
    EXPECT_THAT(Lines(r.out), ::testing::Not(::testing::Contains("merging...")));
  }
}

// Hosts that cannot be reached at all.
TEST_F(FaultsTest, UnreachableHosts) {
  // Nothing listens there, and nothing else can take the port meanwhile.
  testing_support::RefusingPort closed;
  const int closedPort = closed.port();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/list.m3u8";
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://no-such-host.invalid/list.m3u8",
       "decode m3u8 file failed: Get \"http://no-such-host.invalid/list.m3u8\": Could not "
       "resolve host: no-such-host.invalid"},
      {refused, "decode m3u8 file failed: Get \"" + refused + "\": "},
  };
  for (const auto& c : cases) {
    ProcResult r = RunTool({"-i", c.url, "-o", work_.out(), "-retry", "0"});
    EXPECT_EQ(r.status, 1) << c.url;
    std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_THAT(err[0], StartsWith(c.want));
    EXPECT_FALSE(FileExists(work_.out()));
  }
}

// A certificate that no system root vouches for is refused by the built
// tool, which has no way to skip the check; its line tells how to trust a
// private CA. Neither it nor a host name that does not match is tried
// again: -retry 3 would wait about 3 s for the same answer.
TEST_F(FaultsTest, UntrustedCertificateIsRefused) {
  const auto& pki = GetTestPki();
  if (!pki.error.empty()) GTEST_SKIP() << pki.error;
  httplib::SSLServer tls(pki.certFile.c_str(), pki.keyFile.c_str());
  httplib::SSLServer wrongHost(pki.wrongHostCertFile.c_str(), pki.wrongHostKeyFile.c_str());
  for (httplib::SSLServer* server : {&tls, &wrongHost}) {
    server->Get("/list.m3u8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-ENDLIST\n", "text/plain");
    });
  }
  ServerThread thread(tls);
  ServerThread wrongThread(wrongHost);
  const std::string url = "https://localhost:" + std::to_string(thread.port()) + "/list.m3u8";
  const std::string wrongUrl =
      "https://localhost:" + std::to_string(wrongThread.port()) + "/list.m3u8";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-i", url},
       "decode m3u8 file failed: Get \"" + url +
           "\": SSL certificate problem: unable to get local issuer certificate (use -cacert "
           "FILE to trust a private CA)"},
      {{"-i", wrongUrl, "-cacert", pki.caFile},
       "decode m3u8 file failed: Get \"" + wrongUrl +
           "\": SSL: no alternative certificate subject name matches target host name "
           "'localhost'"},
  };
  testing_support::RunOptions noCaFromEnvironment;
  noCaFromEnvironment.unsetEnv = {"CURL_CA_BUNDLE", "SSL_CERT_FILE"};
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", work_.out(), "-retry", "3"});
    const auto start = std::chrono::steady_clock::now();
    ProcResult r = RunTool(args, noCaFromEnvironment);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err), std::vector<std::string>{c.line});
    EXPECT_THAT(r.out, Not(HasSubstr("retry playlist")));
    EXPECT_LT(took.count(), 2.0) << "tried again";
    EXPECT_FALSE(FileExists(work_.out()));
  }
}

// Certificates made with the OpenSSL API: the command line cannot date one
// in the past.
class CertMaker {
 public:
  struct Pair {
    std::string certFile;
    std::string keyFile;
  };

  CertMaker() {
    caKey_.reset(EVP_EC_gen("P-256"));
    ca_.reset(X509_new());
    Fill(ca_.get(), caKey_.get(), "hlsfetch faults CA", 1, -86400, 3650L * 86400);
    X509_set_issuer_name(ca_.get(), X509_get_subject_name(ca_.get()));
    AddExt(ca_.get(), ca_.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExt(ca_.get(), ca_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca_.get(), caKey_.get(), EVP_sha256());
    caFile_ = dir_.Join("ca.pem");
    WriteCert(ca_.get(), caFile_);
  }

  const std::string& caFile() const { return caFile_; }

  // A server certificate for `host` valid between the two offsets from
  // now, in seconds.
  Pair Server(const std::string& name, const std::string& host, long notBefore,
              long notAfter) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"),
                                                            EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    Fill(cert.get(), key.get(), host.c_str(), ++serial_, notBefore, notAfter);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.get()));
    AddExt(ca_.get(), cert.get(), NID_subject_alt_name, ("DNS:" + host).c_str());
    AddExt(ca_.get(), cert.get(), NID_ext_key_usage, "serverAuth");
    X509_sign(cert.get(), caKey_.get(), EVP_sha256());
    Pair p{dir_.Join(name + ".pem"), dir_.Join(name + ".key")};
    WriteCert(cert.get(), p.certFile);
    BIO* bio = BIO_new_file(p.keyFile.c_str(), "w");
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
    return p;
  }

 private:
  static void Fill(X509* x, EVP_PKEY* key, const char* cn, long serial, long notBefore,
                   long notAfter) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  }
  static void AddExt(X509* issuer, X509* x, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static void WriteCert(X509* x, const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_X509(bio, x);
    BIO_free(bio);
  }

  TempDir dir_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey_{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> ca_{nullptr, X509_free};
  std::string caFile_;
  long serial_ = 1;
};

// The servers of this process close their side of a connection on their
// own threads, a moment after the client has closed its side: wait until
// the count is at most `limit`, and return it.
int FdCountAtMost(int limit) {
  int n = CountOpenFds();
  for (int i = 0; i < 500 && n > limit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = CountOpenFds();
  }
  return n;
}

struct DiscardSink : Sink {
  WriteResult Write(std::span<const uint8_t> p) override {
    return WriteResult{static_cast<int64_t>(p.size()), Error()};
  }
};

// The client itself, with a short stall bound and a CA of the test's own:
// each fault fails the request with its cause, and after all of them the
// process holds no more descriptors than before.
TEST(ClientFaultsTest, FailuresEndRequestsAndLeaveNothingOpen) {
  CertMaker certs;
  CertMaker::Pair good = certs.Server("good", "localhost", -86400, 86400);
  CertMaker::Pair expired = certs.Server("expired", "localhost", -2 * 86400, -86400);
  CertMaker::Pair wrongHost = certs.Server("elsewhere", "elsewhere.test", -86400, 86400);

  auto handler = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "application/octet-stream");
  };
  httplib::SSLServer goodTls(good.certFile.c_str(), good.keyFile.c_str());
  httplib::SSLServer expiredTls(expired.certFile.c_str(), expired.keyFile.c_str());
  httplib::SSLServer wrongHostTls(wrongHost.certFile.c_str(), wrongHost.keyFile.c_str());
  for (httplib::SSLServer* s : {&goodTls, &expiredTls, &wrongHostTls}) s->Get("/", handler);
  ServerThread goodThread(goodTls), expiredThread(expiredTls), wrongHostThread(wrongHostTls);

  RawServer silent([](int fd) {
    if (RawServer::ReadRequest(fd)) RawServer::ReadUntilClosed(fd);
  });
  RawServer halfHeader([](int fd) {
    if (!RawServer::ReadRequest(fd)) return;
    RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: vid");
    RawServer::ReadUntilClosed(fd);
  });
  RawServer stalledBody([](int fd) {
    if (!RawServer::ReadRequest(fd)) return;
    RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    RawServer::ReadUntilClosed(fd);
  });
  RawServer reset([](int fd) {
    if (!RawServer::ReadRequest(fd)) return;
    RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    ResetOnClose(fd);
  });
  RawServer unavailable([](int fd) {
    if (!RawServer::ReadRequest(fd)) return;
    RawServer::SendAll(fd, "HTTP/1.1 503 X\r\nContent-Length: 100000\r\n\r\n");
    RawServer::SendAll(fd, std::string(100000, 'x'));
  });
  testing_support::RefusingPort closed;
  const int closedPort = closed.port();

  auto https = [](const ServerThread& t) {
    return "https://localhost:" + std::to_string(t.port()) + "/";
  };
  auto http = [](const RawServer& s) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + "/";
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  const struct {
    std::string url;
    std::string want;  // the error of Get (whole), or of the body (a part)
    bool dropUnread = false;  // the body is dropped unread
  } cases[] = {
      {https(goodThread), ""},
      {https(expiredThread), "Get \"" + https(expiredThread) +
                                 "\": SSL certificate problem: certificate has expired"},
      {https(wrongHostThread),
       "Get \"" + https(wrongHostThread) +
           "\": SSL: no alternative certificate subject name matches target host name "
           "'localhost'"},
      {http(silent), "Get \"" + http(silent) + "\": no data received for 300ms"},
      {http(halfHeader), "Get \"" + http(halfHeader) + "\": no data received for 300ms"},
      {http(stalledBody), "no data received for 300ms"},
      {http(reset), "Connection reset by peer"},
      {refused, "Get \"" + refused + "\": Failed to connect to 127.0.0.1 port " +
                    std::to_string(closedPort)},
      {http(unavailable), "", true},
  };

  ClientOptions options;
  options.environment.emplace();  // no proxy
  options.stallTimeout = std::chrono::milliseconds(300);
  options.caFile = certs.caFile();
  auto runAll = [&] {
    Client shared(options);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url);
      Client fresh(options);
      for (Client* client : {&fresh, &shared}) {
        auto resp = client->Get(c.url);
        std::string got;
        if (!resp) {
          got = resp.error().message();
        } else if (!c.dropUnread) {
          DiscardSink sink;
          got = resp->body->WriteTo(sink).message();
        }
        if (c.want.empty()) {
          EXPECT_EQ(got, "");
        } else if (c.want.starts_with("Get ")) {
          EXPECT_THAT(got, StartsWith(c.want));
        } else {
          EXPECT_THAT(got, HasSubstr(c.want));
        }
      }
    }
  };
  // A first round lets the libraries make what they keep for the life of
  // the process.
  runAll();
  int before = CountOpenFds();
  runAll();
  EXPECT_LE(FdCountAtMost(before), before);
}

// Every way out of loading a playlist and of joining the segments closes
// what was opened on the way.
TEST(ClientFaultsTest, DecodeAndMergeCloseWhatTheyOpen) {
  TempDir dir;
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logger.SetFd(devNull);  // "merging..." lines

  const std::string tmp = dir.Join("parts");
  auto parts = [&](std::function<void()> spoil) {
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directory(tmp);
    for (int id = 1; id <= 3; ++id) {
      testing_support::WriteFile(tmp + "/" + std::to_string(id) + ".tmp", std::string(5000, 'x'));
    }
    spoil();
  };
  const struct {
    const char* name;
    std::string output;
    std::function<void()> spoil;
    bool fails;
  } merges[] = {
      {"complete", dir.Join("out.ts"), [] {}, false},
      {"output cannot be created", dir.Join("no/such/out.ts"), [] {}, true},
      {"a temporary file is missing", dir.Join("out.ts"),
       [&] { std::filesystem::remove(tmp + "/2.tmp"); }, true},
      {"a temporary file cannot be read", dir.Join("out.ts"),
       [&] {
         std::filesystem::remove(tmp + "/2.tmp");
         std::filesystem::create_directory(tmp + "/2.tmp");
       },
       true},
      {"output cannot be written", "/dev/full", [] {}, true},
  };
  testing_support::WriteFile(dir.Join("bad.m3u8"), "#EXTM3U\n#EXTINF:x,\nseg.ts\n");
  testing_support::WriteFile(dir.Join("master.m3u8"),
                             "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n");
  RawServer reset([](int fd) {
    if (!RawServer::ReadRequest(fd)) return;
    RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n#EXTM3U\n");
    ResetOnClose(fd);
  });
  const std::string decodes[] = {
      dir.Join("missing.m3u8"), dir.Join("bad.m3u8"), dir.Join("master.m3u8"), dir.path(),
      "http://127.0.0.1:" + std::to_string(reset.port()) + "/list.m3u8",
  };

  // The join as a run does it: the stored files in order into the output.
  auto join = [](const std::string& output, WorkDir& dir, const std::vector<uint64_t>& ids) {
    auto out = OutputFile::Open(output, std::nullopt);
    if (!out) return out.error();
    InOrderWriter writer(*out, dir, 0, -1);
    for (size_t i = 0; i < ids.size(); ++i) {
      writer.Plan(i, ids[i], -1);
      writer.StoredSegment(i, Stash::FromFile(5000));
    }
    if (Error err = writer.Drain()) {
      out->Leave();
      return err;
    }
    return out->Commit();
  };
  auto runAll = [&] {
    for (const auto& m : merges) {
      parts(m.spoil);
      const std::vector<uint64_t> ids = {1, 2, 3};
      WorkDir dir(tmp);
      EXPECT_EQ(static_cast<bool>(join(m.output, dir, ids)), m.fails) << m.name;
    }
    Client client;
    for (const std::string& input : decodes) {
      EXPECT_FALSE(decode(client, input).has_value()) << input;
    }
  };
  runAll();
  int before = CountOpenFds();
  runAll();
  EXPECT_LE(FdCountAtMost(before), before);

  logger.SetFd(1);
  ::close(devNull);
}

}  // namespace
}  // namespace hlsfetch
