// The download pipeline end to end: the built tool against a real nginx
// serving generated streams, and against an in-process server that
// misbehaves on purpose.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

// Two kinds of test share these keys. The first describes a stream in memory, writes it where
// nginx serves it, runs the tool and compares the output with the plaintext the stream itself
// reports. The second replaces single answers of an in-process server with failures, then checks
// exit status, log lines and request counts. In both, playlist tags and encryption are set
// separately, so each test must keep the two in step, or make them differ on purpose.
const std::string kKey1(16, '\x01');
const std::string kKey2 = "0123456789abcdef";
// The length is given because the last byte is NUL: built from the bare literal, the string would
// stop there and be 15 bytes, too short for AES-128.
const std::string kKey3("\xff\xee\xdd\xcc\xbb\xaa\x99\x88\x77\x66\x55\x44\x33\x22\x11\x00", 16);

// Counts whole-line matches, so "retry seg 1: 1" is not found inside a longer line such as "retry
// seg 1: 10".
int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// One nginx for the whole suite; each test serves from a directory of its
// own under the root.
class PipelineTest : public NginxStreamTest {};

// One row of the table in StreamsAreStoredExactly. The stream is filled by a callback because its
// absolute URIs need the served address, which is known only once the directory is set up.
struct StreamCase {
  const char* name;
  uint64_t mediaSequence;
  // Fills the stream; `url` is where its files are served, with a final "/",
  // `path` the same without scheme and host.
  std::function<void(Stream&, const std::string& url, const std::string& path)> build;
  // Added after -thread and, for a local playlist, -baseurl.
  std::vector<std::string> extraArgs;
  bool localPlaylist = false;  // -i a local copy, -baseurl the server
};

TEST_F(PipelineTest, StreamsAreStoredExactly) {
  const std::vector<StreamCase> cases = {
      {"clear", 0, [](Stream& s, auto&, auto&) { s.Segments(6, 30000); }, {}},
      {"sequence IVs", 77,
       [](Stream& s, auto&, auto&) {
         // Tag only writes a playlist line and SetKey only changes how the following segments are
         // encrypted. Both must come before the segments they cover. With no IV in the tag, the
         // sequence number is the IV, here from 77 on.
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key1.bin\"");
         s.AddFile("key1.bin", kKey1);
         s.SetKey(kKey1);
         s.Segments(6, 20000);
       },
       {}},
      {"explicit IVs", 0,
       [](Stream& s, auto&, auto&) {
         // iv2 starts with a byte that is negative where char is signed, and the bytes of iv3 need
         // a leading zero in hex, so careless conversion in either direction would show up as
         // wrong plaintext.
         const std::string iv1 = "ivivivivivivivi1", iv2 = "\x80" + std::string(15, 'z');
         const std::string iv3 = std::string(16, '\x0f');
         s.AddFile("key1.bin", kKey1);
         s.AddFile("key2.bin", kKey2);
         s.AddFile("key3.bin", kKey3);
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key1.bin\",IV=0x" + Hex(iv1));
         s.SetKey(kKey1, iv1);
         s.Segments(2, 5000);
         std::string upper = Hex(iv2);
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         // The three tags spell the IV differently: 0x with the digits as Hex gives them, 0X with
         // upper-case digits, and, for iv3, no prefix at all.
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key2.bin\",IV=0X" + upper);
         s.SetKey(kKey2, iv2);
         s.Segments(2, 5000);
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key3.bin\",IV=" + Hex(iv3));
         s.SetKey(kKey3, iv3);
         s.Segments(2, 5000);
       },
       {}},
      {"key rotation and NONE", 5,
       [](Stream& s, auto&, auto&) {
         s.AddFile("key1.bin", kKey1);
         s.AddFile("key2.bin", kKey2);
         // Numbering starts at 5: segments 5 and 6 are clear, 7 to 9 use key1 with their own
         // numbers as IVs, 10 to 12 use key2, 13 and 14 are clear, and 15 and 16 use key1 again.
         s.Segments(2, 3000);
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key1.bin\"");
         s.SetKey(kKey1);
         s.Segments(3, 7000);
         // The IV is 3, which is none of the numbers 10 to 12 it applies to, so using the sequence
         // number instead would give wrong output. All three segments share it.
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key2.bin\",IV=0x" + Hex(SequenceIv(3)));
         s.SetKey(kKey2, SequenceIv(3));
         s.Segments(3, 7000);
         s.Tag("#EXT-X-KEY:METHOD=NONE");
         // Needed beside the NONE tag: without it the segments would still be encrypted while the
         // playlist calls them clear.
         s.ClearKey();
         s.Segments(2, 7000);
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key1.bin\"");  // fetched again
         s.SetKey(kKey1);
         s.Segments(2, 7000);
       },
       {}},
      {"sequence numbers across 2^63", 9223372036854775806ULL,
       [](Stream& s, auto&, auto&) {
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key2.bin\"");
         s.AddFile("key2.bin", kKey2);
         s.SetKey(kKey2);
         // These are numbers 2^63-2 to 2^63+1. The last two do not fit a signed 64-bit integer,
         // and since the tag has no IV, a wrapped or clamped number would decrypt wrongly.
         s.Segments(4, 4000);
       },
       {}},
      {"-key with -raw", 3,
       [](Stream& s, auto&, auto&) {
         // The playlist's key is neither fetched nor its IV read.
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"missing.bin\",IV=0xbad");
         // The key matches the one given in hex on the command line, and the IVs are the sequence
         // numbers 3 to 6. No missing.bin is added, so asking for it would fail.
         s.SetKey(kKey3);
         s.Segments(4, 9000);
       },
       {"-key", Hex(kKey3), "-raw"}},
      {"local playlist with -baseurl", 10,
       [](Stream& s, auto&, auto&) {
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key1.bin\"");
         s.AddFile("key1.bin", kKey1);
         s.SetKey(kKey1);
         s.Segments(4, 9000);
       },
       {},
       true},
      {"relative, root-relative and absolute URIs", 0,
       [](Stream& s, const std::string& url, const std::string& path) {
         s.AddFile("keys/k1.bin", kKey1);
         s.AddFile("keys/k2.bin", kKey2);
         s.AddFile("keys/k3.bin", kKey3);
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k1.bin\"");
         s.SetKey(kKey1);
         s.Segments(2, 5000);
         // Keys and segments change form together: relative to the playlist, then from the
         // server's root, then with scheme and host. A different key for each pair means that a
         // URI resolved to the wrong key file shows in the output.
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"" + path + "keys/k2.bin\"");
         s.SetKey(kKey2);
         s.Segments(2, 5000, path);
         s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"" + url + "keys/k3.bin\"");
         s.SetKey(kKey3);
         s.Segments(2, 5000, url);
       },
       {}},
  };

  int n = 0;
  for (const StreamCase& c : cases) {
    const std::string name = "stream" + std::to_string(n++);
    // The directory comes first because build needs its URL; Serve comes after build because it
    // publishes the finished stream.
    std::string url = ServeDir(name);
    std::string path = url.substr(url.find('/', 8));
    Stream s(c.mediaSequence);
    c.build(s, url, path);
    Serve(s, name);

    // One worker takes the segments in turn, eight can finish them out of order; the merged output
    // must be the same.
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::string(c.name) + ", -thread " + threads);
      std::vector<std::string> extra = {"-thread", threads};
      std::string input = url + "list.m3u8";
      if (c.localPlaylist) {
        input = work_.Join("local.m3u8");
        WriteFile(input, s.Playlist());
        // The final slash is cut off, so the tool has to join base and relative URI with one of
        // its own.
        extra.insert(extra.end(), {"-baseurl", url.substr(0, url.size() - 1)});
      }
      extra.insert(extra.end(), c.extraArgs.begin(), c.extraArgs.end());

      ProcResult r = work_.Fetch(input, extra);
      EXPECT_EQ(r.status, 0) << r.err;
      // Even a warning fails the case, since a good stream should leave standard error empty.
      EXPECT_EQ(r.err, "");
      // Compared inside EXPECT_TRUE so that a mismatch does not print two binary strings, up to
      // 180000 bytes each in the first case.
      EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext()) << "output differs";
      EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
      std::vector<std::string> lines = Lines(r.out);
      EXPECT_EQ(Count(lines, "merging..."), 1);
    }
  }
}

// The tool is run directly, with no -o, into a directory of the test's own, so that what it leaves
// there can be listed.
TEST_F(PipelineTest, NoMergeLeavesTheSegments) {
  Stream s(41);
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
  s.AddFile("key.bin", kKey2);
  s.SetKey(kKey2);
  // Sizes around the AES block: padding always adds 1 to 16 bytes, so 0 and 1 become 16 encrypted
  // bytes, 16 becomes 32 and 5000 becomes 5008. The empty segment must still leave a file.
  for (size_t size : {0, 1, 16, 5000}) s.Segment(size);
  const std::string url = Serve(s, "nomerge");

  const std::string tmp = work_.Join("parts");
  std::filesystem::create_directories(tmp);
  ProcResult r = RunTool({"-i", url + "list.m3u8", "-t", tmp, "-nomerge", "-thread", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The journal stays with the files: a later -resume keeps them.
  EXPECT_EQ(DirEntries(tmp), (std::vector<std::string>{".hlsfetch.journal", "41.tmp", "42.tmp",
                                                       "43.tmp", "44.tmp"}));
  std::string joined;
  // Joined in sequence order, the parts must equal the plaintext, so they are stored already
  // decrypted and without padding.
  for (int seq = 41; seq <= 44; ++seq) {
    joined += ReadFile(tmp + "/" + std::to_string(seq) + ".tmp");
  }
  EXPECT_TRUE(joined == s.Plaintext());
  EXPECT_EQ(Count(Lines(r.out), "merging..."), 0);
}

// The stream's files served by a fake server whose handlers misbehave.
class PipelineFaultTest : public ::testing::Test {
 protected:
  // A new one for each test. The servers are made inside the tests, often once per case, so that
  // request counts start from zero.
  ToolWorkDir work_;
};

TEST_F(PipelineFaultTest, RetriedFailuresThenSuccess) {
  Stream s;
  s.Segments(3, 50000);
  FakeStreamServer server;
  server.Serve(s);
  // A handler returns true when it has answered and false to let the stream's own file be served.
  // nth counts from 0, so requests 0 and 1 get the 500 and the third gets the segment.
  server.Handle("/seg1.ts", [](const FakeRequest& req, httplib::Response& res) {
    if (req.nth >= 2) return false;
    res.status = 500;
    res.set_content("busy", "text/plain");
    return true;
  });
  server.Handle("/seg2.ts", [](const FakeRequest& req, httplib::Response& res) {
    if (req.nth > 0) return false;
    // The body breaks off after a good status line, so the failure appears while the segment is
    // being stored and is logged as a write error, not as a bad response.
    SendCutShort(res, 50007, 20000);
    return true;
  });
  // One worker keeps the order of the error lines fixed: both for segment 1, then the one for
  // segment 2.
  ProcResult r = work_.Fetch(server.Url(), {"-retry", "3", "-thread", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext());
  std::vector<std::string> out = Lines(r.out), err = Lines(r.err);
  EXPECT_EQ(Count(out, "retry seg 1: 1"), 1);
  EXPECT_EQ(Count(out, "retry seg 1: 2"), 1);
  EXPECT_EQ(Count(out, "retry seg 1: 3"), 0);
  EXPECT_EQ(Count(out, "retry seg 2: 1"), 1);
  EXPECT_EQ(Count(out, "retry seg 0: 1"), 0);
  // Stops the test here if the count is off, because the lines are indexed below.
  ASSERT_EQ(err.size(), 3u) << r.err;
  const std::string bad = "download seg 1 from " + server.Url("/seg1.ts") +
                          " response not good (500 Internal Server Error)";
  EXPECT_EQ(err[0], bad);
  EXPECT_EQ(err[1], bad);
  EXPECT_TRUE(err[2].starts_with("seg 2 write error: ")) << err[2];
  EXPECT_EQ(server.Count("/seg1.ts"), 3);
  EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
}

// 206 and 204 are success codes in HTTP, yet neither brings a whole segment, so they must fail
// just as 404 does.
TEST_F(PipelineFaultTest, StatusOtherThan200Fails) {
  static const struct {
    int status;
    const char* shown;
  } cases[] = {{206, "206 Partial Content"}, {204, "204 No Content"}, {404, "404 Not Found"}};
  for (const auto& [status, shown] : cases) {
    SCOPED_TRACE(status);
    Stream s;
    s.Segment(1000);
    FakeStreamServer server;
    server.Serve(s);
    server.Handle("/seg0.ts", [status](const FakeRequest&, httplib::Response& res) {
      res.status = status;
      // A 204 response has no body by definition.
      if (status != 204) res.set_content("partial", "video/mp2t");
      return true;
    });
    ProcResult r = work_.Fetch(server.Url(), {"-retry", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err),
              (std::vector<std::string>{
                  "download seg 0 from " + server.Url("/seg0.ts") + " response not good (" +
                      shown + ")",
                  "seg 0 failed after 0 retries"}));
    // The body of a refused answer must not be kept as a segment, where it could later be merged.
    EXPECT_FALSE(FileExists(work_.tmp() + "/0.tmp"));
    EXPECT_FALSE(FileExists(work_.out()));
  }
}

// -retry counts the attempts after the first, so "2" means 3 requests. Each attempt logs one error
// and a closing line follows: 4 lines for "2", 2 lines for "0".
TEST_F(PipelineFaultTest, RetryCountGivesNumberOfAttempts) {
  static const struct {
    const char* retry;
    int attempts;
  } cases[] = {{"0", 1}, {"2", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry);
    Stream s(12);
    s.Segment(100);
    FakeStreamServer server;
    server.Serve(s);
    server.Handle("/seg12.ts", [](const FakeRequest&, httplib::Response& res) {
      res.status = 503;
      return true;
    });
    ProcResult r = work_.Fetch(server.Url(), {"-retry", c.retry});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(server.Count("/seg12.ts"), c.attempts);
    std::vector<std::string> err = Lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), std::string("seg 12 failed after ") + c.retry + " retries");
    EXPECT_EQ(static_cast<int>(err.size()), c.attempts + 1) << r.err;
    std::vector<std::string> out = Lines(r.out);
    // Logged once per segment, not per attempt; further attempts show as "retry" lines.
    EXPECT_EQ(Count(out, "worker [1] downloading seg 12"), 1);
    // Looks for the last retry: "retry seg 12: 2" once for three attempts. For a single attempt it
    // looks for number 0, which must not appear.
    EXPECT_EQ(Count(out, "retry seg 12: " + std::to_string(c.attempts - 1)),
              c.attempts > 1 ? 1 : 0);
  }
}

// CBC cannot tell a wrong key by itself; only the padding gives it away. About one wrong key in
// 256 yields valid padding by chance, so changing the keys, number or size here could make the
// test fail without a change in the tool.
TEST_F(PipelineFaultTest, WrongKeyFailsAtFinal) {
  Stream s(3);
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
  s.SetKey(kKey1);
  s.Segment(4000);
  s.AddFile("key.bin", kKey2);  // not the key the segment was encrypted with
  FakeStreamServer server;
  server.Serve(s);
  ProcResult r = work_.Fetch(server.Url(), {"-retry", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"seg 3 decrypt/final error: bad padding",
                                                    "seg 3 failed after 0 retries"}));
  ASSERT_FALSE(r.out.empty());
  // The last output line is the start of the download, so no merging was announced.
  EXPECT_EQ(Lines(r.out).back(),
            "worker [1] downloading seg 3 (decrypting, iv " + Hex(SequenceIv(3)) + ")");
  EXPECT_FALSE(FileExists(work_.out()));
}

// A key is 16 bytes: one byte short is an unexpected EOF, none at all a plain EOF. For a bad
// status the message gives the code and leaves out the page's text.
TEST_F(PipelineFaultTest, KeyFetchFailures) {
  static const struct {
    const char* name;
    int status;
    std::string body;
    const char* want;
  } cases[] = {
      {"15 bytes", 200, std::string(15, 'k'), "fetch key failed: unexpected EOF"},
      {"empty", 200, "", "fetch key failed: EOF"},
      {"404 with a long page", 404, std::string(100, 'p'),
       "fetch key failed: key server answered 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"");
    s.SetKey(kKey1);
    s.Segments(2, 100);
    FakeStreamServer server;
    server.Serve(s);
    server.Handle("/key.bin", [&c](const FakeRequest&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/octet-stream");
      return true;
    });
    ProcResult r = work_.Fetch(server.Url(), {"-retry", "0"});
    EXPECT_EQ(r.status, 1);
    // The whole of standard error: a failed key ends the run with one line, without errors for the
    // segments that needed it.
    EXPECT_EQ(Lines(r.err), std::vector<std::string>{std::string("download failed: ") + c.want});
    std::vector<std::string> out = Lines(r.out);
    // Shows the URI as the playlist writes it, not resolved against the server.
    EXPECT_EQ(Count(out, "downloading key from: key.bin"), 1);
    EXPECT_EQ(Count(out, "key received"), 0);
    EXPECT_EQ(Count(out, "merging..."), 0);
  }
}

// A -t that does not exist is made; one that is not a directory, or an
// output directory that does not exist, ends the run before any request.
TEST_F(PipelineFaultTest, WhatCanBeCheckedFirstIsCheckedFirst) {
  Stream s;
  s.Segments(2, 100);
  FakeStreamServer server;
  server.Serve(s);
  // Two levels are missing, so the parent has to be made as well. After the run the directory is
  // still there, but empty.
  const std::string fresh = work_.Join("fresh/parts");
  ProcResult r = RunTool({"-i", server.Url(), "-o", work_.out(), "-t", fresh});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(work_.out()), s.Plaintext());
  EXPECT_EQ(DirEntries(fresh), std::vector<std::string>{});

  WriteFile(work_.Join("afile"), "");
  const std::string out = work_.Join("no/such/out.ts");
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-o", out, "-t", work_.tmp()}, "output directory " + work_.Join("no/such") +
                                           " does not exist"},
      {{"-o", work_.out(), "-t", work_.Join("afile")},
       "temporary directory " + work_.Join("afile") + ": mkdir " + work_.Join("afile") +
           ": not a directory"},
  };
  for (const auto& c : cases) {
    // The successful run above has already made requests to this server, so the count is compared
    // with its value just before the run, not with zero.
    const int before = static_cast<int>(server.Requests().size());
    std::vector<std::string> args = {"-i", server.Url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = RunTool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err), std::vector<std::string>{c.want});
    EXPECT_EQ(static_cast<int>(server.Requests().size()), before) << c.want;
  }
}

// A remote playlist may name what looks like a local file; it is still
// fetched from the server. Were it read locally, the key would be wrong
// (and the segment not found) and the run would fail.
TEST_F(PipelineFaultTest, RemotePlaylistNeverReadsLocalFiles) {
  const std::string plain = SegmentBytes(0, 3000);
  // The playlist gives neither a media sequence nor an IV, so the segment has number 0 and that is
  // its IV.
  const std::string enc = EncryptAes128Cbc(plain, kKey2, SequenceIv(0));
  static const struct {
    const char* keyUri;
    const char* segUri;
  } cases[] = {
      {"/etc/passwd", "C:\\keys\\k.bin"},
      {"C:\\keys\\k.bin", "/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyUri);
    FakeStreamServer server;
    server.AddFile("/p/list.m3u8", std::string("#EXTM3U\n#EXT-X-TARGETDURATION:4\n") +
                                       "#EXT-X-KEY:METHOD=AES-128,URI=\"" + c.keyUri + "\"\n" +
                                       "#EXTINF:4,\n" + c.segUri + "\n#EXT-X-ENDLIST\n");
    // Registered without a path, so it sees requests for any of them. The playlist matches neither
    // name, gets false and is served from the added file.
    server.Handle("", [&](const FakeRequest& req, httplib::Response& res) {
      // Matches on the last part of the name only, so the test does not depend on how the
      // backslashes and the drive letter end up in the request path.
      auto names = [&req](const char* uri) {
        return req.path.find(uri[0] == '/' ? "passwd" : "k.bin") != std::string::npos;
      };
      if (names(c.keyUri)) res.set_content(kKey2, "application/octet-stream");
      if (names(c.segUri)) res.set_content(enc, "video/mp2t");
      return names(c.keyUri) || names(c.segUri);
    });
    ProcResult r = work_.Fetch(server.Url("/p/list.m3u8"), {"-retry", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work_.out()) == plain);
    // The URI starts with a slash, so it resolves to the server's root and not below /p/. It is
    // the key in one case and the segment in the other, and is asked for once in both.
    EXPECT_EQ(server.Count("/etc/passwd"), 1);
  }
}

}  // namespace
}  // namespace testing_support
