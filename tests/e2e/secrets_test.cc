// Keys and passwords stay secret: whatever a run prints, on success or on
// any failure, holds neither the key's bytes in hexadecimal (either case)
// nor the password of a URL, temporary files are named by sequence number
// only, and no other host is ever sent the credentials.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e/stream.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Hex;
using testing_support::ProcResult;
using testing_support::RunOptions;
using testing_support::RunProcess;
using testing_support::Stream;
using testing_support::TempDir;
using testing_support::ToolPath;

const std::string kUser = "viewer";
const std::string kPassword = "S3cretPassw0rd";
const std::string kKey("\x9a\x0b\xfe\x11\x42\xc7\x3d\x80\x55\xe1\x07\xaa\x6f\x24\xd9\x3c", 16);
const std::string kWrongKey("\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10",
                            16);

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Base64 of "user:password", as an Authorization header carries it.
std::string BasicCredentials() { return "dmlld2VyOlMzY3JldFBhc3N3MHJk"; }

using testing_support::RunTool;

// A server that asks for the credentials, serves a stream below "/p/", and
// lets a test answer some paths itself. Every request's header fields are
// kept.
class Server {
 public:
  using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

  explicit Server(bool needsAuth) {
    server_.Get("/.*", [this, needsAuth](const httplib::Request& req, httplib::Response& res) {
      Hook hook;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [k, v] : req.headers) {
          if (!k.starts_with("REMOTE_") && !k.starts_with("LOCAL_")) {
            seen_.push_back(req.path + " " + k + ": " + v);
          }
        }
        hook = hook_;
      }
      if (needsAuth && req.get_header_value("Authorization") != "Basic " + BasicCredentials()) {
        res.status = 401;
        return;
      }
      if (hook && hook(req, res)) return;
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [name, content] : files_) {
        if (req.path == "/p/" + name) {
          res.set_content(content, "application/octet-stream");
          return;
        }
      }
      res.status = 404;
      res.set_content("not found", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }

  void Serve(const Stream& s, Hook hook) {
    std::lock_guard<std::mutex> lock(mu_);
    files_ = s.Files();
    files_.emplace_back("list.m3u8", s.Playlist());
    hook_ = std::move(hook);
    seen_.clear();
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::string Url(const std::string& userinfo, const std::string& path) const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> files_;  // guarded by mu_
  Hook hook_;                                                 // guarded by mu_
  std::vector<std::string> seen_;                             // guarded by mu_
};

struct Case {
  const char* name;
  int wantStatus;
  std::vector<std::string> extraArgs;
  // Answers some requests of the run's own way; null for none.
  std::function<bool(Server& other, const httplib::Request&, httplib::Response&)> hook;
  const char* wantInErr;  // a part of standard error that proves the path was taken
};

TEST(SecretsTest, NothingPrintedHoldsTheKeyOrThePassword) {
  Server server(/*needsAuth=*/true);
  Server other(/*needsAuth=*/false);  // another host: must never see the credentials

  Stream s(7);
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
  s.AddFile("key.bin", kKey);
  s.SetKey(kKey);
  s.Segments(3, 4000);

  const std::string redacted = kUser + ":***@";
  const std::vector<Case> cases = {
      {"success", 0, {"-thread", "2"}, nullptr, ""},
      {"segment not found", 1, {"-retry", "0"},
       [](Server&, const httplib::Request& req, httplib::Response& res) {
         if (req.path != "/p/seg8.ts") return false;
         res.status = 404;
         return true;
       },
       "response not good"},
      {"segment cut short", 1, {"-retry", "0"},
       [](Server&, const httplib::Request& req, httplib::Response& res) {
         if (req.path != "/p/seg8.ts") return false;
         res.set_content_provider(100000, "video/mp2t",
                                  [](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;
                                    sink.write(std::string(4096, 'x').data(), 4096);
                                    return true;
                                  });
         return true;
       },
       "decrypt/write error"},
      {"wrong key served", 1, {"-retry", "0"},
       [](Server&, const httplib::Request& req, httplib::Response& res) {
         if (req.path != "/p/key.bin") return false;
         res.set_content(kWrongKey, "application/octet-stream");
         return true;
       },
       "bad padding"},
      {"key not found", 1, {},
       [](Server&, const httplib::Request& req, httplib::Response& res) {
         if (req.path != "/p/key.bin") return false;
         res.status = 404;
         return true;
       },
       "fetch key failed"},
      {"key given on the command line, segment fails", 1,
       {"-key", Upper(Hex(kKey)), "-retry", "0"},
       [](Server&, const httplib::Request& req, httplib::Response& res) {
         if (req.path != "/p/seg9.ts") return false;
         res.set_content("not a whole block", "video/mp2t");
         return true;
       },
       "decrypt/final error"},
      {"redirect to another host", 1, {"-retry", "0"},
       [](Server& other, const httplib::Request& req, httplib::Response& res) {
         if (req.path != "/p/seg7.ts") return false;
         res.status = 302;
         res.set_header("Location", other.Url("", "/elsewhere.ts"));
         return true;
       },
       "response not good"},
      {"redirect loop through URLs with the password", 1, {"-retry", "0"},
       [](Server& other, const httplib::Request& req, httplib::Response& res) {
         if (req.path != "/p/seg7.ts" && req.path != "/loop") return false;
         res.status = 302;
         res.set_header("Location", other.Url(kUser + ":" + kPassword + "@", "/loop"));
         return true;
       },
       "stopped after 10 redirects"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Serve(s, c.hook ? [&](const httplib::Request& req, httplib::Response& res) {
      return c.hook(other, req, res);
    } : Server::Hook());
    // The other host answers by the same hook: the redirect loop goes on
    // there; anything else is not found.
    other.Serve(Stream(), c.hook ? [&](const httplib::Request& req, httplib::Response& res) {
      return c.hook(other, req, res);
    } : Server::Hook());

    TempDir work;
    const std::string tmp = work.Join("tmp");
    std::filesystem::create_directories(tmp);
    std::vector<std::string> args = {
        "-i", server.Url(kUser + ":" + kPassword + "@", "/p/list.m3u8"), "-o",
        work.Join("out.ts"), "-t", tmp, "-nomerge"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    ProcResult r = RunTool(args);
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.wantInErr));

    const std::string printed = r.out + r.err;
    for (const std::string& secret :
         {kPassword, Hex(kKey), Upper(Hex(kKey)), Hex(kWrongKey), Upper(Hex(kWrongKey))}) {
      EXPECT_THAT(printed, Not(HasSubstr(secret))) << secret;
    }
    // The locations are still shown, with the password masked.
    EXPECT_THAT(r.out, HasSubstr("decoding m3u8 from: " +
                                 server.Url(redacted, "/p/list.m3u8")));

    // Temporary files carry sequence numbers only.
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "7.tmp" || name == "8.tmp" || name == "9.tmp") << name;
    }

    // The credentials go to their own host only, and no Referer carries
    // them anywhere.
    for (const std::string& line : other.Seen()) {
      if (line.starts_with("/loop ")) continue;  // the loop's URLs name them itself
      EXPECT_THAT(line, Not(HasSubstr(BasicCredentials()))) << line;
      EXPECT_THAT(line, Not(HasSubstr(kPassword))) << line;
    }
    for (const std::string& line : server.Seen()) {
      EXPECT_THAT(line, Not(HasSubstr(kPassword))) << line;
    }
  }
}

}  // namespace
