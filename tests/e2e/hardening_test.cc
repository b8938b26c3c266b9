// The tool never reports success with a wrong or incomplete file: what
// users and attackers meet (shared temporary directories, planted links and
// FIFOs, signed URLs, explicit IVs with -key, hostile playlists, a stop in
// the middle of the merge), against the built tool.

#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "store/filename.h"
#include "support/fake_stream_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

class HardeningTest : public NginxStreamTest {};

// Cases that end well, each against a stream that nginx serves: the output
// is exact, nothing but the output is left, and what was planted is
// untouched.
TEST_F(HardeningTest, RightOutputWhereItUsedToBeWrong) {
  const std::string key(16, '\x42');
  const std::string iv = std::string(15, '\0') + "\x01";
  struct Case {
    const char* name;
    std::function<void(Stream&)> build;
    std::string query;                                 // after list.m3u8
    std::function<std::vector<std::string>()> extra;   // more arguments
    std::function<void(const ToolWorkDir&)> plant;     // before the run
  };
  const std::vector<Case> cases = {
      // A CDN's signature holds "/": the base must come from the path.
      {"signed URL with / in its query", [](Stream& s) { s.Segments(5, 3000); },
       "?sig=a/b/c&acl=/*~hmac=0f/ee", [] { return std::vector<std::string>{}; },
       [](const ToolWorkDir&) {}},
      // -key replaces the key, not the playlist's explicit IV.
      {"-key with an explicit IV",
       [&](Stream& s) {
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"nowhere.bin\",IV=0x" + Hex(iv));
         s.SetKey(key, iv);
         s.Segments(4, 5000);
       },
       "", [&] { return std::vector<std::string>{"-key", Hex(key)}; },
       [](const ToolWorkDir&) {}},
      // (A link at the output's name is followed: output_target_test.cc.)
      // Far more workers than segments: only as many start as can work.
      {"-thread 100000", [](Stream& s) { s.Segments(3, 2000); }, "",
       [] { return std::vector<std::string>{"-thread", "100000"}; },
       [](const ToolWorkDir&) {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s(10);
    c.build(s);
    const std::string dir = Serve(s, "right" + std::to_string(n++));
    std::vector<std::string> args = work_.FetchArgs(dir + "list.m3u8" + c.query);
    std::filesystem::remove(work_.Join("victim"));
    c.plant(work_);
    std::vector<std::string> extra = c.extra();
    args.insert(args.end(), extra.begin(), extra.end());
    ProcResult r = RunTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::is_symlink(work_.out()));
    EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext());
    EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
    if (FileExists(work_.Join("victim"))) {
      EXPECT_EQ(ReadFile(work_.Join("victim")), "victim");
    }
  }
}

// Cases that must fail, and how: the status, the last line, and what is
// left on disk. None of them may hang or touch what was planted.
TEST_F(HardeningTest, ClearFailuresWhereItUsedToBeWrongOrHang) {
  Stream s;
  s.Segments(3, 2000);
  const std::string dir = Serve(s, "fail");
  struct Case {
    const char* name;
    std::function<void(const ToolWorkDir&)> plant;
    std::function<std::vector<std::string>(const ToolWorkDir&)> args;
    std::function<std::string(const ToolWorkDir&)> want;  // the last line on stderr
    bool anyRequest;  // whether the run may ask the server for anything
  };
  const std::vector<Case> cases = {
      {"symlink at a temporary file's name",
       [](const ToolWorkDir& w) {
         WriteFile(w.Join("victim"), "victim");
         std::filesystem::create_directories(w.runTmp());
         std::filesystem::create_symlink(w.Join("victim"), w.runTmp() + "/0.tmp");
       },
       [](const ToolWorkDir&) { return std::vector<std::string>{"-retry", "0"}; },
       [](const ToolWorkDir&) { return std::string("seg 0 failed after 0 retries"); }, true},
      {"FIFO at a temporary file's name",
       [](const ToolWorkDir& w) {
         std::filesystem::create_directories(w.runTmp());
         ASSERT_EQ(::mkfifo((w.runTmp() + "/1.tmp").c_str(), 0600), 0);
       },
       [](const ToolWorkDir&) { return std::vector<std::string>{"-retry", "1"}; },
       [](const ToolWorkDir&) { return std::string("seg 1 failed after 1 retries"); }, true},
      // Only a run that goes on in -t itself (an earlier run's journal
      // there, of the layout before each output had its own directory)
      // can be given one of its temporary files as -o.
      {"-o naming a temporary file",
       [](const ToolWorkDir& w) { WriteFile(w.tmp() + "/.hlsfetch.journal", ""); },
       [](const ToolWorkDir& w) {
         return std::vector<std::string>{"-o", w.tmp() + "/1.tmp", "-resume"};
       },
       [](const ToolWorkDir& w) {
         return "output file " + w.tmp() +
                "/1.tmp is one of the run's temporary files; choose another with -o or -t";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = work_.FetchArgs(dir + "list.m3u8");
    std::filesystem::remove(work_.Join("victim"));
    std::filesystem::remove(work_.out() + ".part");
    c.plant(work_);
    std::vector<std::string> extra = c.args(work_);
    args.insert(args.end(), extra.begin(), extra.end());
    // Every segment through its temporary file, where the traps are.
    args.insert(args.end(), {"-buffer", "0"});
    RunOptions options;
    options.timeoutSeconds = 30;
    ProcResult r = RunTool(args, options);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> err = Lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), c.want(work_));
    if (!c.anyRequest) {
      EXPECT_EQ(r.out, "") << "nothing was to start";
      EXPECT_FALSE(FileExists(work_.out() + ".part"));
    }
    // What a failed run wrote stays in the part file, for a resume.
    EXPECT_FALSE(FileExists(work_.out()));
    if (FileExists(work_.Join("victim"))) {
      EXPECT_EQ(ReadFile(work_.Join("victim")), "victim");
    }
  }
}

// A local playlist whose segment is itself named like its temporary file,
// in the temporary directory: the segment must not be truncated by its own
// download.
TEST_F(HardeningTest, SourceThatIsItsOwnTemporaryFile) {
  const std::string d = work_.runTmp();
  std::filesystem::create_directories(d);
  WriteFile(d + "/list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n0.tmp\n#EXT-X-ENDLIST\n");
  WriteFile(d + "/0.tmp", "precious");
  ProcResult r = RunTool({"-i", d + "/list.m3u8", "-o", work_.out(), "-t", work_.tmp(), "-retry",
                          "0", "-buffer", "0"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> err = Lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0], "seg 0 create temp file error: open " + d +
                        "/0.tmp: is the source itself, which would be truncated");
  EXPECT_EQ(ReadFile(d + "/0.tmp"), "precious");
}

// Two runs at once in one temporary directory, the default one (the
// current directory). Joining into different outputs, each keeps its files
// in a directory of its own there: both end with their own stream, byte
// for byte, and leave nothing but their outputs. On one output, or with
// -nomerge (the segments stay in -t itself), the second stops at once,
// before any request, and the first still ends well.
TEST_F(HardeningTest, TwoRunsInOneDirectory) {
  Stream a(100), b(100);  // overlapping sequence numbers, different bytes
  a.Segments(3, 4000);
  b.Segments(3, 5000);
  const struct {
    const char* name;
    std::vector<std::string> first, second;  // besides -i
    std::string refusal;                     // the second's one line; "": it ends well
  } cases[] = {
      {"other outputs", {"-o", "a.ts"}, {"-o", "b.ts"}, ""},
      {"one output", {"-o", "a.ts"}, {"-o", "a.ts"}, "another run is writing output file a.ts"},
      {"-nomerge", {"-nomerge"}, {"-nomerge"},
       "temporary directory . is in use by another run; choose another with -t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    FakeStreamServer first, second;
    first.Serve(a);
    second.Serve(b);
    std::atomic<bool> release{false};
    first.Handle("/seg101.ts", [&](const FakeRequest& req, httplib::Response&) {
      while (req.nth == 0 && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;  // then the file
    });
    ProcResult late;
    bool ran = false;
    RunOptions options;
    options.cwd = cwd.path();
    options.watch = [&](pid_t, const std::string& out, const std::string&) {
      if (ran || out.find("downloading seg 101") == std::string::npos) return;
      ran = true;
      std::vector<std::string> args = {"-i", second.Url()};
      args.insert(args.end(), c.second.begin(), c.second.end());
      RunOptions here;
      here.cwd = cwd.path();
      late = RunTool(args, here);
      release = true;
    };
    std::vector<std::string> args = {"-i", first.Url(), "-thread", "1"};
    args.insert(args.end(), c.first.begin(), c.first.end());
    ProcResult r = RunTool(args, options);
    ASSERT_TRUE(ran);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.refusal.empty()) {
      EXPECT_EQ(late.status, 0) << late.err;
      EXPECT_TRUE(ReadFile(cwd.Join("a.ts")) == a.Plaintext());
      EXPECT_TRUE(ReadFile(cwd.Join("b.ts")) == b.Plaintext());
      EXPECT_EQ(DirEntries(cwd.path()), (std::vector<std::string>{"a.ts", "b.ts"}));
      continue;
    }
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(Lines(late.err), std::vector<std::string>{c.refusal});
    EXPECT_TRUE(second.Requests().empty());
    if (c.first[0] == "-o") EXPECT_TRUE(ReadFile(cwd.Join("a.ts")) == a.Plaintext());
  }
}

// A playlist's URIs are the server's, or a file's author's, to choose:
// terminal controls in them (a window title, a cleared screen) reach no
// line. Every location a line shows is percent-encoded as a URL carries it:
// the master's listing, the chosen variant, an open error, a segment's
// line, and -t in a resume line.
TEST(HardeningLocalTest, LocationsShownWithoutTerminalControls) {
  TempDir dir;
  WriteFile(dir.Join("master.m3u8"),
            "#EXTM3U\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"\x1b[31ma.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1000\n"
            "\x1b]0;pwned\x07v1.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000,AUDIO=\"a\"\n"
            "\x1b[2Jv2.m3u8\n");
  WriteFile(dir.Join("media.m3u8"),
            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n\x1b[2Jseg\xc2\x9b.ts\n"
            "#EXT-X-ENDLIST\n");
  RunOptions options;
  options.cwd = dir.path();
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // each in a line of either stream
  } cases[] = {
      {{"-o", "out.ts", "-i", "master.m3u8"},
       {"variant 1: 1 kbit/s, %1B]0;pwned%07v1.m3u8",
        "variant 2: 2 kbit/s, audio \"a\", %1B[2Jv2.m3u8",
        "audio 1: group \"a\", \"en\", %1B[31ma.m3u8"}},
      {{"-o", "out.ts", "-i", "master.m3u8", "-variant", "2"},
       {"chose variant 2: 2 kbit/s, audio \"a\", %1B[2Jv2.m3u8",
        "decode m3u8 file failed: open %1B[2Jv2.m3u8: No such file or directory"}},
      {{"-o", "out.ts", "-i", "media.m3u8", "-retry", "0", "-resume", "-t", "tmp\x1b[2J"},
       {"resume: no journal in tmp%1B[2J/" + hlsfetch::RunDirName(dir.Join("out.ts")) +
            ": downloading every segment",
        "open %1B[2Jseg%C2%9B.ts: No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProcResult r = RunTool(c.args, options);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& text : {r.out, r.err}) {
      EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
      EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
    }
    for (const std::string& line : c.shown) {
      EXPECT_NE((r.out + r.err).find(line), std::string::npos)
          << line << "\n" << r.out << r.err;
    }
  }
}

// A stop (SIGTERM) at any moment while the output is written leaves either
// the whole output or none at all under its name, never a short file; what
// was written stays in the part file, and -resume completes it.
TEST_F(HardeningTest, SigtermWhileWriting) {
  Stream s;
  s.Segments(400, 40000);
  const std::string dir = Serve(s, "big");
  for (int delayMs : {0, 2, 10, 40}) {
    SCOPED_TRACE(delayMs);
    std::filesystem::remove(work_.out());
    bool sent = false;
    RunOptions options;
    options.watch = [&](pid_t pid, const std::string& out, const std::string&) {
      if (sent || out.find("merging...") == std::string::npos) return;
      sent = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      ::kill(pid, SIGTERM);
    };
    ProcResult r = RunTool(work_.FetchArgs(dir + "list.m3u8"), options);
    ASSERT_TRUE(sent);
    if (r.status == 0) {
      EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext());
      EXPECT_FALSE(FileExists(work_.out() + ".part"));
      continue;
    }
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_FALSE(FileExists(work_.out()));
    EXPECT_TRUE(FileExists(work_.out() + ".part"));
    std::vector<std::string> args = work_.FetchArgs(dir + "list.m3u8");
    args.push_back("-resume");
    ProcResult again = RunTool(args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext());
    EXPECT_FALSE(FileExists(work_.out() + ".part"));
  }
}

// `n` bytes of `c`, gzipped, made a piece at a time: the test itself must
// stay small, since a child's peak memory counts what it was forked from.
std::string GzipOf(size_t n, char c) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  const std::string piece(1 << 20, c);
  std::string out;
  char buf[1 << 16];
  for (size_t done = 0; done <= n;) {
    const bool last = done == n;
    size_t take = last ? 0 : std::min(piece.size(), n - done);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (last) break;
    done += take;
  }
  deflateEnd(&z);
  return out;
}

// Playlists that are too big, from a file, a server (a gzip bomb) or a
// device that never ends: a clear error, and memory bounded by the cap.
TEST_F(HardeningTest, UnboundedPlaylists) {
  const std::string big = work_.Join("big.m3u8");
  {
    std::FILE* f = std::fopen(big.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#EXTM3U\n#EXT-X-TARGETDURATION:4\n", f);
    for (size_t i = 0; i < (size_t{65} << 20) / 36; ++i) {
      std::fputs("#EXTINF:4,\nsegment-with-a-long-name.ts\n", f);
    }
    std::fclose(f);
  }
  FakeStreamServer server;
  const std::string bomb = GzipOf(size_t{200} << 20, '#');
  server.Handle("/bomb.m3u8", [&](const FakeRequest&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/vnd.apple.mpegurl");
    return true;
  });
  for (const std::string& input : {big, server.Url("/bomb.m3u8"), std::string("/dev/zero")}) {
    SCOPED_TRACE(input);
    ProcResult r = work_.Fetch(input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err),
              std::vector<std::string>{"decode m3u8 file failed: playlist larger than 64 MiB"});
    // The cap, a little over, and the program itself.
    if (kMeasureMemory) {
      EXPECT_LT(r.maxRssKb, 200 * 1024) << r.maxRssKb << " KiB";
    }
  }

  // A long playlist within the cap is read, and what it is parsed into
  // stays well below ten times its size.
  const std::string lng = work_.Join("long.m3u8");
  {
    std::FILE* f = std::fopen(lng.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#EXTM3U\n#EXT-X-TARGETDURATION:4\n", f);
    for (int i = 0; i < 800000; ++i) std::fprintf(f, "#EXTINF:4.000,\nseg-%07d.ts\n", i);
    std::fclose(f);
  }
  const long size = static_cast<long>(std::filesystem::file_size(lng));
  ProcResult r = work_.Fetch(lng, {"-retry", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err).back(), "seg 0 failed after 0 retries");
  if (kMeasureMemory) {
    EXPECT_LT(r.maxRssKb * 1024, 10 * size) << r.maxRssKb << " KiB for " << size << " bytes";
  }
}

}  // namespace
}  // namespace testing_support
