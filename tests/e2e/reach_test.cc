// Streams as real servers serve them, end to end: playlists behind
// redirects, requests that fail once, gaps and variables in playlists, a
// CA of the user's own, and the command line's positional playlist.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>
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

using ::testing::Contains;
using ::testing::Not;

const std::string kKey = "reach-key-000016";

// Whether `out` (a run's standard output) has the log line `message`.
bool HasLine(const std::string& out, const std::string& message) {
  std::vector<std::string> lines = Lines(out);
  return std::find(lines.begin(), lines.end(), message) != lines.end();
}

class ReachTest : public ::testing::Test {
 protected:
  ToolWorkDir work_;
};

// A short link answered with a redirect: the segments' relative URIs
// resolve against where the playlist was read, on the same server or on
// another port.
TEST_F(ReachTest, PlaylistBehindARedirect) {
  Stream s;
  s.Segments(3, 5000);
  FakeStreamServer elsewhere;
  elsewhere.Serve(s, "/cdn/ts/");
  FakeStreamServer server;
  server.Serve(s, "/ts/");
  const std::string otherPort = elsewhere.Url("/cdn/ts/list.m3u8");
  server.Handle("/watch/42", [](const FakeRequest&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/ts/list.m3u8");
    return true;
  });
  server.Handle("/watch/43", [&otherPort](const FakeRequest&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", otherPort);
    return true;
  });
  const struct {
    const char* name;
    std::string url;
    std::string base;
  } cases[] = {
      {"same host", server.Url("/watch/42"), server.Url("/ts/")},
      {"another port", server.Url("/watch/43"), elsewhere.Url("/cdn/ts/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult r = work_.Fetch(c.url);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext()) << "output differs";
    // The base of the URL given, then where the redirect led.
    std::vector<std::string> out = Lines(r.out);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "using base URL: " + server.Url("/watch/"));
    EXPECT_EQ(out[1], "decoding m3u8 from: " + c.url);
    EXPECT_EQ(out[2], "using base URL: " + c.base);
  }
  EXPECT_EQ(server.Count("/watch/seg0.ts"), 0);
}

// One 503 on the playlist and on the key: each is asked again after the
// wait the server names, and the run completes.
TEST_F(ReachTest, PlaylistAndKeyAreRetried) {
  Stream s;
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
  s.AddFile("key.bin", kKey);
  s.SetKey(kKey);
  s.Segments(3, 4000);
  FakeStreamServer server;
  server.Serve(s);
  for (const char* path : {"/list.m3u8", "/key.bin"}) {
    server.Handle(path, [](const FakeRequest& req, httplib::Response& res) {
      if (req.nth > 0) return false;
      res.status = 503;
      res.set_header("Retry-After", "0");
      res.set_content("busy", "text/plain");
      return true;
    });
  }
  ProcResult r = work_.Fetch(server.Url());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext()) << "output differs";
  EXPECT_EQ(Lines(r.err),
            (std::vector<std::string>{
                "download playlist from " + server.Url() +
                    " error: #EXTM3U absent (server answered 503 Service Unavailable)",
                "download key from " + server.Url("/key.bin") +
                    " error: key server answered 503"}));
  EXPECT_TRUE(HasLine(r.out, "retry playlist: 1")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "retry key: 1")) << r.out;

  // With -retry 0 the first refusal is the run's end, as before.
  r = work_.Fetch(server.Url("/nothing.m3u8"), {"-retry", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{"decode m3u8 file failed: #EXTM3U absent "
                                                   "(server answered 404 Not Found)"});
}

// A segment the playlist marks as a gap is never asked for and is left out
// of the output, with one line; the run succeeds.
TEST_F(ReachTest, GapSegmentsAreLeftOut) {
  FakeStreamServer server;
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:10\n";
  std::string want;
  for (uint64_t seq = 10; seq < 14; ++seq) {
    const std::string name = "seg" + std::to_string(seq) + ".ts";
    if (seq == 11 || seq == 12) {
      playlist += "#EXT-X-GAP\n";
    } else {
      server.AddFile("/" + name, SegmentBytes(seq, 3000));
      want += SegmentBytes(seq, 3000);
    }
    playlist += "#EXTINF:2,\n" + name + "\n";
  }
  playlist += "#EXT-X-ENDLIST\n";
  server.AddFile("/list.m3u8", playlist);
  ProcResult r = work_.Fetch(server.Url(), {"-thread", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == want) << "output differs";
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{
                              "seg 11 left out: the playlist marks it as a gap",
                              "seg 12 left out: the playlist marks it as a gap"}));
  EXPECT_EQ(server.Count("/seg11.ts") + server.Count("/seg12.ts"), 0);
}

// Variables: a master playlist defines one and takes another from its
// URL's query; the media playlist imports one; each request carries them.
// An undefined one ends the run naming it.
TEST_F(ReachTest, DefinedVariablesAreSubstituted) {
  FakeStreamServer server;
  server.AddFile("/master.m3u8",
                 "#EXTM3U\n#EXT-X-DEFINE:NAME=\"dir\",VALUE=\"media\"\n"
                 "#EXT-X-DEFINE:QUERYPARAM=\"token\"\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=100000\n{$dir}/list.m3u8?token={$token}\n");
  server.AddFile("/media/list.m3u8",
                 "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-DEFINE:IMPORT=\"token\"\n"
                 "#EXT-X-DEFINE:NAME=\"n\",VALUE=\"seg\"\n"
                 "#EXTINF:2,\n{$n}0.ts?token={$token}\n#EXTINF:2,\n{$n}1.ts?token={$token}\n"
                 "#EXT-X-ENDLIST\n");
  server.AddFile("/media/undefined.m3u8",
                 "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n{$nope}0.ts\n#EXT-X-ENDLIST\n");
  for (int seq : {0, 1}) {
    server.AddFile("/media/seg" + std::to_string(seq) + ".ts", SegmentBytes(seq, 2000));
  }
  ProcResult r = work_.Fetch(server.Url("/master.m3u8?token=abc%31"), {"-variant", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == SegmentBytes(0, 2000) + SegmentBytes(1, 2000));
  EXPECT_TRUE(HasLine(r.out, "chose variant 1: 100 kbit/s, " +
                                 server.Url("/media/list.m3u8?token=abc1")))
      << r.out;

  r = work_.Fetch(server.Url("/media/undefined.m3u8"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{"decode m3u8 file failed: EXT-X-DEFINE: "
                                                   "variable \"nope\" is not defined"});
}

// The playlist may follow the options without -i; more than one, or one
// beside -i, is a mistake of the command line.
TEST_F(ReachTest, PositionalPlaylist) {
  Stream s;
  s.Segments(2, 3000);
  FakeStreamServer server;
  server.Serve(s);
  ProcResult r = RunTool({"-o", work_.out(), "-t", work_.tmp(), server.Url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext()) << "output differs";

  // Arguments beyond the playlist are named in one line and not used; the
  // run goes on with the playlist.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } extra[] = {
      {{"-i", server.Url(), "-o", work_.out(), "-t", work_.tmp(), "other.m3u8"},
       "ignored beside -i: \"other.m3u8\""},
      {{"-o", work_.out(), "-t", work_.tmp(), server.Url(), "b.m3u8"},
       "ignored after the playlist \"" + server.Url() + "\": \"b.m3u8\""},
  };
  for (const auto& c : extra) {
    SCOPED_TRACE(c.line);
    std::filesystem::remove(work_.out());
    r = RunTool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.err), std::vector<std::string>{c.line});
    EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext()) << "output differs";
  }
}

// Runs `args` of openssl in `dir`; fails the test when it fails.
void Openssl(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = dir;
  ProcResult r = RunProcess(argv, options);
  ASSERT_EQ(r.status, 0) << r.err;
}

// A CA of the test's own: trusted with -cacert or through CURL_CA_BUNDLE or
// SSL_CERT_FILE, as curl's tool does, and not otherwise.
TEST_F(ReachTest, PrivateCertificateAuthority) {
  TempDir pki;
  const std::string dir = pki.path();
  WriteFile(pki.Join("san.cnf"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  Openssl(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                "ca.pem", "-days", "2", "-subj", "/CN=reach test CA"});
  Openssl(dir, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                "server.csr", "-subj", "/CN=localhost"});
  Openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.cnf"});
  if (HasFailure()) return;

  Stream s;
  s.Segments(2, 3000);
  httplib::SSLServer tls(pki.Join("server.pem").c_str(), pki.Join("server.key").c_str());
  ASSERT_TRUE(tls.is_valid());
  const std::string playlist = s.Playlist();
  const auto files = s.Files();
  tls.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/list.m3u8") {
      res.set_content(playlist, "application/vnd.apple.mpegurl");
      return;
    }
    for (const auto& [name, content] : files) {
      if (req.path == "/" + name) res.set_content(content, "video/mp2t");
    }
  });
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tls.listen_after_bind(); });
  const std::string url = "https://localhost:" + std::to_string(port) + "/list.m3u8";

  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> env;
    bool trusted;
  } cases[] = {
      {"-cacert", {"-cacert", pki.Join("ca.pem")}, {}, true},
      {"CURL_CA_BUNDLE", {}, {{"CURL_CA_BUNDLE", pki.Join("ca.pem")}}, true},
      {"SSL_CERT_FILE", {}, {{"SSL_CERT_FILE", pki.Join("ca.pem")}}, true},
      {"-cacert before the environment", {"-cacert", pki.Join("server.csr")},
       {{"CURL_CA_BUNDLE", pki.Join("ca.pem")}}, false},
      {"the system's roots", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = work_.FetchArgs(url);
    args.insert(args.end(), {"-retry", "0"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunOptions options;
    options.env = c.env;
    options.unsetEnv = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"};
    for (const auto& [name, value] : c.env) std::erase(options.unsetEnv, name);
    ProcResult r = RunTool(args, options);
    if (c.trusted) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext()) << "output differs";
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(Lines(r.err), Not(Contains("done")));
      EXPECT_FALSE(FileExists(work_.out()));
    }
  }

  ProcResult r = RunTool({"-i", url, "-o", work_.out(), "-cacert", pki.Join("none.pem")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{"CA certificates: open " + pki.Join("none.pem") +
                                                   ": No such file or directory"});
  tls.stop();
  serving.join();
}

// Certificates are read from a regular file only: a FIFO (which would
// hold the run, waiting for a writer, before its first line) or a
// directory is refused before any request, as the cookie file is.
TEST_F(ReachTest, CertificatesFromARegularFileOnly) {
  TempDir dir;
  const std::string fifo = dir.Join("ca.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> env;
    std::string path;
  } cases[] = {
      {"-cacert FIFO", {"-cacert", fifo}, {}, fifo},
      {"CURL_CA_BUNDLE FIFO", {}, {{"CURL_CA_BUNDLE", fifo}}, fifo},
      {"SSL_CERT_FILE FIFO", {}, {{"SSL_CERT_FILE", fifo}}, fifo},
      {"-cacert directory", {"-cacert", dir.path()}, {}, dir.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = work_.FetchArgs("https://127.0.0.1:9/list.m3u8");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunOptions options;
    options.env = c.env;
    options.unsetEnv = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"};
    for (const auto& [name, value] : c.env) std::erase(options.unsetEnv, name);
    options.timeoutSeconds = 20;  // a hang shows as a kill
    ProcResult r = RunTool(args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err),
              std::vector<std::string>{"CA certificates " + c.path + " is not a regular file"});
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(FileExists(work_.out()));
  }
}

}  // namespace
}  // namespace testing_support
