// Keys and passwords stay secret: whatever a run prints, on success or on
// any failure, holds neither the key's bytes in hexadecimal (either case)
// nor the password of a URL, temporary files are named by sequence number
// only, and no other host is ever sent the credentials.

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

// Every header field a server was sent, as "<path> <name>: <value>".
std::vector<std::string> HeaderLines(const FakeStreamServer& server) {
  std::vector<std::string> lines;
  for (const FakeRequest& req : server.Requests()) {
    for (const auto& [k, v] : req.headers) lines.push_back(req.path + " " + k + ": " + v);
  }
  return lines;
}

// A server that asks for the credentials before it answers anything.
void RequireCredentials(FakeStreamServer& server) {
  server.Handle("", [](const FakeRequest& req, httplib::Response& res) {
    if (req.Header("Authorization") == "Basic " + BasicCredentials()) return false;
    res.status = 401;
    return true;
  });
}

struct Case {
  const char* name;
  int wantStatus;
  std::vector<std::string> extraArgs;
  // Answers some requests of the run's own way; null for none.
  std::function<bool(FakeStreamServer& other, const FakeRequest&, httplib::Response&)> hook;
  const char* wantInErr;  // a part of standard error that proves the path was taken
};

TEST(SecretsTest, NothingPrintedHoldsTheKeyOrThePassword) {
  Stream s(7);
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
  s.AddFile("key.bin", kKey);
  s.SetKey(kKey);
  s.Segments(3, 4000);

  const std::string redacted = kUser + ":***@";
  const std::vector<Case> cases = {
      {"success", 0, {"-thread", "2"}, nullptr, ""},
      {"segment not found", 1, {"-retry", "0"},
       [](FakeStreamServer&, const FakeRequest& req, httplib::Response& res) {
         if (req.path != "/p/seg8.ts") return false;
         res.status = 404;
         return true;
       },
       "response not good"},
      {"segment cut short", 1, {"-retry", "0"},
       [](FakeStreamServer&, const FakeRequest& req, httplib::Response& res) {
         if (req.path != "/p/seg8.ts") return false;
         SendCutShort(res, 100000, 4096);
         return true;
       },
       "decrypt/write error"},
      {"wrong key served", 1, {"-retry", "0"},
       [](FakeStreamServer&, const FakeRequest& req, httplib::Response& res) {
         if (req.path != "/p/key.bin") return false;
         res.set_content(kWrongKey, "application/octet-stream");
         return true;
       },
       "bad padding"},
      {"key not found", 1, {},
       [](FakeStreamServer&, const FakeRequest& req, httplib::Response& res) {
         if (req.path != "/p/key.bin") return false;
         res.status = 404;
         return true;
       },
       "fetch key failed"},
      {"key given on the command line, segment fails", 1,
       {"-key", Upper(Hex(kKey)), "-retry", "0"},
       [](FakeStreamServer&, const FakeRequest& req, httplib::Response& res) {
         if (req.path != "/p/seg9.ts") return false;
         res.set_content("not a whole block", "video/mp2t");
         return true;
       },
       "decrypt/final error"},
      {"redirect to another host", 1, {"-retry", "0"},
       [](FakeStreamServer& other, const FakeRequest& req, httplib::Response& res) {
         if (req.path != "/p/seg7.ts") return false;
         res.status = 302;
         res.set_header("Location", other.Url("/elsewhere.ts"));
         return true;
       },
       "response not good"},
      {"redirect loop through URLs with the password", 1, {"-retry", "0"},
       [](FakeStreamServer& other, const FakeRequest& req, httplib::Response& res) {
         if (req.path != "/p/seg7.ts" && req.path != "/loop") return false;
         res.status = 302;
         res.set_header("Location", other.Url("/loop", kUser + ":" + kPassword + "@"));
         return true;
       },
       "stopped after 10 redirects"},
  };

  ToolWorkDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStreamServer other;  // another host: must never see the credentials
    FakeStreamServer server;
    RequireCredentials(server);
    server.Serve(s, "/p/");
    // The other host answers by the same hook: the redirect loop goes on
    // there; anything else is not found.
    if (c.hook) {
      auto hook = [&](const FakeRequest& req, httplib::Response& res) {
        return c.hook(other, req, res);
      };
      server.Handle("", hook);
      other.Handle("", hook);
    }

    std::vector<std::string> extra = {"-nomerge"};
    extra.insert(extra.end(), c.extraArgs.begin(), c.extraArgs.end());
    ProcResult r = work.Fetch(server.Url("/p/list.m3u8", kUser + ":" + kPassword + "@"), extra);
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.wantInErr));

    const std::string printed = r.out + r.err;
    for (const std::string& secret :
         {kPassword, Hex(kKey), Upper(Hex(kKey)), Hex(kWrongKey), Upper(Hex(kWrongKey))}) {
      EXPECT_THAT(printed, Not(HasSubstr(secret))) << secret;
    }
    // The locations are still shown, with the password masked.
    EXPECT_THAT(r.out, HasSubstr("decoding m3u8 from: " + server.Url("/p/list.m3u8", redacted)));

    // Temporary files carry sequence numbers only; the journal a failed
    // run leaves for -resume names the stream without the password.
    for (const auto& e : std::filesystem::directory_iterator(work.tmp())) {
      std::string name = e.path().filename().string();
      if (name == ".hlsfetch.journal") {
        const std::string journal = ReadFile(e.path().string());
        for (const std::string& secret : {kPassword, Hex(kKey), Hex(kWrongKey)}) {
          EXPECT_THAT(journal, Not(HasSubstr(secret))) << secret;
        }
        continue;
      }
      EXPECT_TRUE(name == "7.tmp" || name == "8.tmp" || name == "9.tmp") << name;
    }

    // The credentials go to their own host only, and no Referer carries
    // them anywhere.
    for (const std::string& line : HeaderLines(other)) {
      if (line.starts_with("/loop ")) continue;  // the loop's URLs name them itself
      EXPECT_THAT(line, Not(HasSubstr(BasicCredentials()))) << line;
      EXPECT_THAT(line, Not(HasSubstr(kPassword))) << line;
    }
    for (const std::string& line : HeaderLines(server)) {
      EXPECT_THAT(line, Not(HasSubstr(kPassword))) << line;
    }
  }
}

}  // namespace
}  // namespace testing_support
