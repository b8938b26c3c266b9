// The Windows build end to end: hlsfetch.exe run under wine64 against a
// real nginx on 127.0.0.1. The servers, ffmpeg, ffprobe and the checks are
// this Linux program's; only the tool under test is the .exe. A smoke of the
// port, not the whole suite again (the Linux tests prove the behaviour):
// clear and AES-128 streams over http and https (-cacert), fMP4 with a map,
// a join into .mp4, -o - on a pipe, -resume, non-ASCII and drive-letter
// paths, a segment that fails.
//
// Built on demand, never run by ctest:
//   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-win -j3 --target hlsfetch   # build-win/hlsfetch.exe beside its DLLs
//   cmake --build build -j3 --target hlsfetch_wine_tests
//   mkdir -p /tmp/wine-hlsfetch
//   HLSFETCH_WIN_EXE=$PWD/build-win/hlsfetch.exe WINEPREFIX=/tmp/wine-hlsfetch build/hlsfetch_wine_tests
// HLSFETCH_WINE names the wine program when it is not /usr/lib/wine/wine64.
// The first run in a new prefix spends some 20 s making it, once for the
// whole program. Without HLSFETCH_WIN_EXE or WINEPREFIX every test fails,
// saying what to set.
//
// Under Wine drive Z: is the Linux root: the .exe is given its paths as
// Windows paths (Z:\tmp\...\out.ts), and the files are checked here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/media_stream.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

const char* const kFfmpeg = "/usr/bin/ffmpeg";
const char* const kFfprobe = "/usr/bin/ffprobe";
const char* const kOpenssl = "/usr/bin/openssl";
const std::string kKey = "wine-smoke-key16";

// What the environment names, or why the tests cannot run.
struct WineTarget {
  std::string exe;
  std::string wine;
  std::string prefix;
  std::string error;
};

WineTarget TargetFromEnvironment() {
  WineTarget t;
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  t.exe = get("HLSFETCH_WIN_EXE");
  t.wine = get("HLSFETCH_WINE");
  if (t.wine.empty()) t.wine = "/usr/lib/wine/wine64";
  t.prefix = get("WINEPREFIX");
  const std::string how =
      "set HLSFETCH_WIN_EXE to the path of hlsfetch.exe in a folder that also holds its DLLs "
      "(build-win/hlsfetch.exe) and WINEPREFIX to a Wine prefix directory; HLSFETCH_WINE names "
      "wine64 when it is not /usr/lib/wine/wine64";
  if (t.exe.empty()) {
    t.error = "HLSFETCH_WIN_EXE is not set: " + how;
  } else if (!std::filesystem::is_regular_file(t.exe)) {
    t.error = "HLSFETCH_WIN_EXE=" + t.exe + " is not a file: " + how;
  } else if (t.prefix.empty()) {
    t.error = "WINEPREFIX is not set: " + how;
  } else if (!std::filesystem::is_regular_file(t.wine)) {
    t.error = "no wine program at " + t.wine + ": " + how;
  }
  return t;
}

// `path` (absolute, on Linux) as the .exe names it: on drive Z:, with
// backslashes.
std::string WinPath(const std::string& path) {
  std::string win = "Z:" + path;
  std::replace(win.begin(), win.end(), '/', '\\');
  return win;
}

// The messages of a log stream: Lines(), with any carriage return that
// ends a line on Windows taken off.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  for (std::string& line : lines) {
    if (line.ends_with('\r')) line.pop_back();
  }
  return lines;
}

// Runs openssl with `args` in `dir`: "" when it worked, else why not.
std::string Openssl(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kOpenssl};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = dir;
  ProcResult r = RunProcess(argv, options);
  return r.status == 0 ? "" : "openssl " + args[0] + " failed: " + r.err;
}

// A CA of the test's own (ca.pem) and a certificate it signed for
// localhost and 127.0.0.1 (server.pem, server.key), in `dir`.
std::string MakePki(const std::string& dir) {
  WriteFile(dir + "/san.cnf",
            "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
  std::string err = Openssl(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                  "ca.key", "-out", "ca.pem", "-days", "30", "-subj",
                                  "/CN=hlsfetch wine test CA"});
  if (err.empty()) {
    err = Openssl(dir, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                        "server.csr", "-subj", "/CN=localhost"});
  }
  if (err.empty()) {
    err = Openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                        "-set_serial", "2", "-out", "server.pem", "-days", "30", "-extfile",
                        "san.cnf"});
  }
  return err;
}

// An fMP4 stream of two seconds of picture and tone in `dir`: list.m3u8,
// init.mp4 (its map) and seg<n>.m4s.
std::string MakeFmp4(const std::string& dir) {
  std::filesystem::create_directories(dir);
  ProcResult r = RunProcess(
      {kFfmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
       "testsrc=duration=2:size=160x120:rate=25", "-f", "lavfi", "-i", "sine=duration=2",
       "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "hls",
       "-hls_segment_type", "fmp4", "-hls_time", "1", "-hls_playlist_type", "vod",
       "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename", dir + "/seg%d.m4s",
       dir + "/list.m3u8"});
  return r.status == 0 ? "" : "ffmpeg failed: " + r.err;
}

// The bytes of fMP4 stream `dir` as one file: the map, then the segments.
std::string JoinedFmp4(const std::string& dir) {
  std::string all = ReadFile(dir + "/init.mp4");
  std::istringstream in(ReadFile(dir + "/list.m3u8"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') all += ReadFile(dir + "/" + line);
  }
  return all;
}

// How many requests for `path` nginx's access log holds.
int Requests(const std::string& log, const std::string& path) {
  const std::string needle = "\"GET " + path + " ";
  int n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

// One nginx over http and one over https serve the same root; the .exe is
// run under one Wine prefix, made ready once for the whole program.
class WineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite() { suite_.reset(); }
  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  // Runs hlsfetch.exe with `args` under wine, in the work directory.
  static ProcResult Exe(const std::vector<std::string>& args, RunOptions options = {});
  // "-i input -o out -t tmp" in Windows paths, with tmp made empty and out
  // removed first.
  static std::vector<std::string> FetchArgs(const std::string& input, const std::string& out,
                                            const std::string& tmp);

  static std::string Root(const std::string& path) { return suite_->root.Join(path); }
  static std::string HttpUrl(const std::string& path) {
    return suite_->http->BaseUrl() + "/" + path;
  }
  static std::string HttpsUrl(const std::string& path) {
    return suite_->https->BaseUrl() + "/" + path;
  }
  static std::string AccessLog() { return ReadFile(suite_->logs.Join("access.log")); }
  static std::string CaFile() { return suite_->pki.Join("ca.pem"); }
  // Writes `stream` into "<name>/" below the root.
  static void Serve(const Stream& stream, const std::string& name) {
    std::filesystem::create_directories(Root(name));
    stream.WriteTo(Root(name));
  }

  ToolWorkDir work_;

 private:
  static std::string PrepareSuite(const WineTarget& target);

  struct Suite {
    WineTarget target;
    TempDir root;
    TempDir logs;
    TempDir pki;
    std::unique_ptr<Nginx> http;
    std::unique_ptr<Nginx> https;
  };
  static std::unique_ptr<Suite> suite_;
  static std::string setupError_;
};

std::unique_ptr<WineTest::Suite> WineTest::suite_;
std::string WineTest::setupError_;

void WineTest::SetUpTestSuite() {
  WineTarget target = TargetFromEnvironment();
  setupError_ = target.error;
  if (setupError_.empty()) setupError_ = PrepareSuite(target);
}

std::string WineTest::PrepareSuite(const WineTarget& target) {
  for (const char* tool : {kFfmpeg, kFfprobe, kOpenssl}) {
    if (!std::filesystem::is_regular_file(tool)) {
      return std::string(tool) + " is needed (scripts/deps.sh installs it)";
    }
  }
  suite_ = std::make_unique<Suite>();
  suite_->target = target;
  // The first run in a new prefix makes it, and says so on standard error:
  // here, so that no test's run does.
  ProcResult r = Exe({"-version"});
  if (r.status != 0) {
    return "hlsfetch.exe -version under " + target.wine + ": status " +
           std::to_string(r.status) + ": " + r.out + r.err;
  }
  if (std::string err = MakePki(suite_->pki.path()); !err.empty()) return err;
  suite_->http = std::make_unique<Nginx>(NginxOptions{
      suite_->root.path(), "", "", "access_log " + suite_->logs.Join("access.log") + ";"});
  if (!suite_->http->ok()) return suite_->http->error();
  suite_->https = std::make_unique<Nginx>(NginxOptions{
      suite_->root.path(), suite_->pki.Join("server.pem"), suite_->pki.Join("server.key"), ""});
  if (!suite_->https->ok()) return suite_->https->error();
  if (std::string err = MakeFmp4(Root("fmp4")); !err.empty()) return err;
  return MakeRenditionsMaster(Root("r"));
}

ProcResult WineTest::Exe(const std::vector<std::string>& args, RunOptions options) {
  const WineTarget& t = suite_->target;
  std::vector<std::string> argv = {t.wine, t.exe};
  argv.insert(argv.end(), args.begin(), args.end());
  // A UTF-8 locale: Wine turns the command line and the file names between
  // the Linux bytes and Windows' UTF-16 by it.
  options.env.insert(options.env.end(), {{"WINEPREFIX", t.prefix},
                                         {"WINEDEBUG", "-all"},
                                         {"LC_ALL", "C.UTF-8"}});
  // A console program needs no display; Wine would try to open one.
  options.unsetEnv.insert(options.unsetEnv.end(), {"DISPLAY", "WAYLAND_DISPLAY"});
  options.timeoutSeconds = 120;
  ProcResult r = RunToolUnder(argv, options);
  if (r.status == 128 + 9) {
    r.err += "\n(hlsfetch.exe was killed: it had not ended after " +
             std::to_string(options.timeoutSeconds) + " s)";
  }
  return r;
}

std::vector<std::string> WineTest::FetchArgs(const std::string& input, const std::string& out,
                                             const std::string& tmp) {
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  std::filesystem::remove(out);
  return {"-i", input, "-o", WinPath(out), "-t", WinPath(tmp)};
}

// Clear and AES-128 streams, over http and over https with the test's CA
// given by -cacert: the file is the plaintext, byte for byte, and nothing
// stays in the temporary directory.
TEST_F(WineTest, ClearAndEncryptedOverHttpAndHttps) {
  Stream clear;
  clear.Segments(6, 50000);
  Serve(clear, "clear");
  Stream aes;
  aes.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
  aes.AddFile("key.bin", kKey);
  aes.SetKey(kKey);
  aes.Segments(6, 50000);
  Serve(aes, "aes");
  // The CA again under a name beyond ASCII: libcurl opens it itself, and
  // must read the UTF-8 name it is given as the tool does.
  const std::string named = work_.Join("certificats été");
  std::filesystem::create_directories(named);
  const std::string otherCa = named + "/autorité-ц.pem";
  std::filesystem::copy_file(CaFile(), otherCa);
  const struct {
    const char* name;
    std::string url;
    const Stream& stream;
    std::string ca;
  } cases[] = {
      {"clear, http", HttpUrl("clear/list.m3u8"), clear, CaFile()},
      {"AES-128, http", HttpUrl("aes/list.m3u8"), aes, CaFile()},
      {"clear, https", HttpsUrl("clear/list.m3u8"), clear, CaFile()},
      {"AES-128, https", HttpsUrl("aes/list.m3u8"), aes, CaFile()},
      {"AES-128, https, the CA's file named beyond ASCII", HttpsUrl("aes/list.m3u8"), aes,
       otherCa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = FetchArgs(c.url, work_.out(), work_.tmp());
    args.insert(args.end(), {"-thread", "3", "-cacert", WinPath(c.ca)});
    ProcResult r = Exe(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ReadFile(work_.out()) == c.stream.Plaintext()) << "output differs";
    EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
  }
}

// fMP4 with its map: the map, then the segments, byte for byte.
TEST_F(WineTest, Fmp4WithAMap) {
  const std::string out = work_.Join("out.mp4");
  std::vector<std::string> args = FetchArgs(HttpUrl("fmp4/list.m3u8"), out, work_.tmp());
  args.insert(args.end(), {"-thread", "3"});
  ProcResult r = Exe(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile(out) == JoinedFmp4(Root("fmp4"))) << "output differs";
  EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
}

// A master playlist with separate audio, joined into .mp4 by the .exe's
// FFmpeg DLLs: one video and one audio stream of the stream's five
// seconds, which ffmpeg reads to the end without an error.
TEST_F(WineTest, VideoAndSeparateAudioJoinedIntoMp4) {
  const std::string out = work_.Join("show.mp4");
  std::vector<std::string> args = FetchArgs(HttpUrl("r/master.m3u8"), out, work_.tmp());
  args.insert(args.end(), {"-variant", "best"});
  ProcResult r = Exe(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string err;
  const std::vector<ProbedStream> streams = ProbeStreams(out, &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].type, "video");
  EXPECT_EQ(streams[1].type, "audio");
  EXPECT_NEAR(streams[0].seconds, 5.0, 0.1);
  EXPECT_NEAR(streams[1].seconds, 5.0, 0.1);
  ProcResult decoded = RunProcess({kFfmpeg, "-nostdin", "-v", "error", "-i", out, "-f", "null",
                                   "-"});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.err, "");
  EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
}

// -o -: the pipe carries the stream's bytes unchanged (a console's text
// mode would turn each \n into \r\n), the log goes to standard error.
TEST_F(WineTest, StandardOutputIntoAPipe) {
  Stream s;
  s.Segments(8, 100000);
  Serve(s, "pipe");
  std::filesystem::create_directories(work_.tmp());
  ProcResult r = Exe({"-i", HttpUrl("pipe/list.m3u8"), "-o", "-", "-t", WinPath(work_.tmp()),
                      "-thread", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), s.Plaintext().size());
  EXPECT_TRUE(r.out == s.Plaintext()) << "standard output differs";
  const std::vector<std::string> lines = Messages(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("done: 8 segments, ")) << lines.back();
  EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
}

// A run that fails on a segment the server lacks leaves no file under the
// output's name; once the segment is there, the same command with -resume
// gives the whole file and asks only for what the first run had not
// stored (nginx's access log counts the requests).
TEST_F(WineTest, ResumeAfterAFailedRun) {
  Stream s;
  s.Segments(8, 20000);
  Serve(s, "resume");
  const std::string missing = Root("resume/seg5.ts");
  const std::string seg5 = ReadFile(missing);
  std::filesystem::remove(missing);
  std::vector<std::string> args = FetchArgs(HttpUrl("resume/list.m3u8"), work_.out(), work_.tmp());
  std::vector<std::string> first = args;
  first.insert(first.end(), {"-thread", "1", "-retry", "0"});
  ProcResult r = Exe(first);
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(FileExists(work_.out()));

  WriteFile(missing, seg5);
  auto counts = [] {
    const std::string log = AccessLog();
    std::vector<int> n;
    for (int i = 0; i < 8; ++i) n.push_back(Requests(log, "/resume/seg" + std::to_string(i) + ".ts"));
    return n;
  };
  const std::vector<int> before = counts();
  args.insert(args.end(), {"-thread", "1", "-resume"});
  r = Exe(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext()) << "output differs";
  int kept = -1;
  for (const std::string& line : Messages(r.out)) {
    if (line.starts_with("resuming: ")) kept = std::stoi(line.substr(10));
  }
  EXPECT_GE(kept, 5) << r.out;
  std::vector<int> asked = counts();
  for (int i = 0; i < 8; ++i) asked[i] -= before[i];
  EXPECT_EQ((std::vector<int>(asked.begin(), asked.begin() + 6)),
            (std::vector<int>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 1), 8 - kept);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 0), kept);
  EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
  EXPECT_FALSE(FileExists(work_.out() + ".part"));
}

// An output named in letters beyond ASCII, in a directory with a space and
// an accent, and a -t given with the drive letter and backslashes: the
// file is where it was named, nothing stays in the temporary directory.
TEST_F(WineTest, NonAsciiOutputAndDriveLetterTemporaryDirectory) {
  Stream s;
  s.Segments(4, 30000);
  Serve(s, "names");
  const std::string dir = work_.Join("dossier été");
  std::filesystem::create_directories(dir);
  const std::string out = dir + "/Zürich-видео.ts";
  std::vector<std::string> args = FetchArgs(HttpUrl("names/list.m3u8"), out, work_.tmp());
  ProcResult r = Exe(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(DirEntries(dir), std::vector<std::string>{"Zürich-видео.ts"});
  EXPECT_TRUE(ReadFile(out) == s.Plaintext()) << "output differs";
  EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
}

// A segment the server never has: status 1, the closing line says which
// segment failed, and no file appears under the output's name.
TEST_F(WineTest, ASegmentThatKeepsFailing) {
  Stream s;
  s.Segments(6, 20000);
  Serve(s, "gone");
  std::filesystem::remove(Root("gone/seg3.ts"));
  std::vector<std::string> args = FetchArgs(HttpUrl("gone/list.m3u8"), work_.out(), work_.tmp());
  args.insert(args.end(), {"-thread", "2", "-retry", "1"});
  ProcResult r = Exe(args);
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = Messages(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "seg 3 failed after 1 retries") << r.err;
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("404 Not Found") != std::string::npos;
  })) << r.err;
  EXPECT_FALSE(FileExists(work_.out()));
}

}  // namespace
}  // namespace testing_support
