// -resume end to end: runs cut short (killed, failed), then the same
// stream again, with the server counting what each run asked for.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "store/journal.h"
#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

using ::testing::Contains;

// "/seg<n>.ts", built in steps: g++ 12 warns falsely about
// "lit" + std::to_string(n) + "lit".
std::string SegPath(int seq) {
  std::string path = "/seg";
  path += std::to_string(seq);
  path += ".ts";
  return path;
}

// How many times the server was asked for each of segments 0..n-1.
std::vector<int> Counts(const FakeStreamServer& server, int n, const std::string& prefix = "") {
  std::vector<int> counts;
  for (int i = 0; i < n; ++i) counts.push_back(server.Count(prefix + SegPath(i)));
  return counts;
}

std::vector<int> Minus(std::vector<int> a, const std::vector<int>& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] -= b[i];
  return a;
}

class ResumeTest : public ::testing::Test {
 protected:
  // The tool on `input`, into the work directory's output and temporary
  // directory, which are kept from one run to the next.
  std::vector<std::string> Args(const std::string& input, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-i", input, "-o", work_.out(), "-t", work_.tmp()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string StoredLine(int stored, int of) {
    return std::to_string(stored) + " of " + std::to_string(of) + " segments are stored in " +
           work_.runTmp() + ": run the same command with -resume to keep them";
  }

  ToolWorkDir work_;
};

// A run killed outright halfway (SIGKILL: no clean-up at all), then the
// same command with -resume: only the segments the first run had not
// stored are asked for, and the output is exact.
TEST_F(ResumeTest, KilledHalfwayThenResumed) {
  Stream s;
  s.Segments(40, 20000);
  // The first run gets segments 0 to 19; later ones hang until it is
  // killed. With two workers, once both wait on 20 and 21, each has
  // finished every segment it took before. (Declared before the server,
  // whose handlers read it until the server is gone.)
  std::atomic<bool> hold{true};
  FakeStreamServer server;
  server.Serve(s);
  server.Handle("", [&](const FakeRequest& req, httplib::Response&) {
    if (!req.path.starts_with("/seg")) return false;
    int seq = std::stoi(req.path.substr(4));
    for (int i = 0; i < 3000 && hold && seq >= 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  });
  work_.FetchArgs(server.Url());  // a fresh temporary directory
  {
    ToolProcess tool(Args(server.Url(), {"-thread", "2", "-retry", "0"}));
    ASSERT_TRUE(tool.ok());
    for (int i = 0; i < 1500 && (server.Count("/seg20.ts") == 0 || server.Count("/seg21.ts") == 0);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(server.Count("/seg21.ts"), 1);
    // The journal gathers its lines and writes them within moments; the
    // kill comes once it says the part file holds all twenty.
    auto listed = [&] {
      auto j = hlsfetch::ReadJournal(hlsfetch::WorkDir(work_.runTmp()));
      return j && j->part ? j->part->segments : 0;
    };
    for (int i = 0; i < 1500 && listed() < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(listed(), 20u);
    tool.Signal(SIGKILL);
    EXPECT_EQ(tool.Wait().status, 128 + SIGKILL);
  }
  hold = false;
  const std::vector<int> before = Counts(server, 40);

  ProcResult r = RunTool(Args(server.Url(), {"-thread", "2", "-resume"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext()) << "output differs";
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(Lines(r.out), Contains("resuming: 20 of 40 segments already stored"));
  std::vector<int> want(40, 0);
  for (int i = 20; i < 40; ++i) want[i] = 1;
  EXPECT_EQ(Minus(Counts(server, 40), before), want);
  // The journal went with the part file.
  EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
  EXPECT_FALSE(FileExists(work_.out() + ".part"));
}

// The segments a resumed run kept, from its "resuming: <n> of <total>" line.
int Resumed(const ProcResult& r) {
  for (const std::string& line : Lines(r.out)) {
    if (line.starts_with("resuming: ")) return std::stoi(line.substr(10));
  }
  return -1;
}

// What a run left directly in -t, as runs did before each output had a
// directory of its own there, is found by -resume, which goes on in -t.
TEST_F(ResumeTest, FindsWhatARunLeftDirectlyInTheTemporaryDirectory) {
  Stream s;
  s.Segments(8, 20000);
  std::atomic<bool> failing{true};
  FakeStreamServer server;
  server.Serve(s);
  server.Handle("/seg5.ts", [&](const FakeRequest&, httplib::Response& res) {
    if (!failing) return false;
    res.status = 500;
    return true;
  });
  work_.FetchArgs(server.Url());  // a fresh temporary directory
  ProcResult r = RunTool(Args(server.Url(), {"-thread", "1", "-retry", "0", "-buffer", "0"}));
  ASSERT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> left = DirEntries(work_.runTmp());
  ASSERT_THAT(left, Contains(".hlsfetch.journal"));
  for (const std::string& name : left) {
    std::filesystem::rename(work_.runTmp() + "/" + name, work_.tmp() + "/" + name);
  }
  std::filesystem::remove(work_.runTmp());
  failing = false;
  const std::vector<int> before = Counts(server, 8);
  r = RunTool(Args(server.Url(), {"-thread", "1", "-resume"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext()) << "output differs";
  EXPECT_GE(Resumed(r), 5);
  const std::vector<int> asked = Minus(Counts(server, 8), before);
  EXPECT_EQ((std::vector<int>(asked.begin(), asked.begin() + 6)),
            (std::vector<int>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
}

// A run that fails says how many segments -resume would keep: those
// written to the part file before the failure, and those that finished
// while it stopped. The resumed run asks for the others alone, unless the
// part file is no longer as long as the journal says: then it starts
// afresh.
TEST_F(ResumeTest, ResumesAfterAFailureUnlessThePartFileIsCut) {
  Stream s(0);
  s.Segments(8, 10000);
  std::atomic<bool> failing{true};
  FakeStreamServer server;
  server.Serve(s);
  server.Handle("/seg5.ts", [&](const FakeRequest&, httplib::Response& res) {
    if (!failing) return false;
    res.status = 404;
    return true;
  });
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut);
    failing = true;
    work_.FetchArgs(server.Url());  // a fresh temporary directory
    std::filesystem::remove(work_.out() + ".part");
    ProcResult r = RunTool(Args(server.Url(), {"-thread", "1", "-retry", "0"}));
    ASSERT_EQ(r.status, 1);
    std::vector<std::string> err = Lines(r.err);
    ASSERT_GE(err.size(), 2u) << r.err;
    EXPECT_THAT(err[err.size() - 2],
                ::testing::MatchesRegex("[5-7] of 8 segments are stored in " + work_.runTmp() +
                                        ": run the same command with -resume to keep them"));
    EXPECT_EQ(err.back(), "seg 5 failed after 0 retries");
    EXPECT_FALSE(FileExists(work_.out()));
    ASSERT_TRUE(FileExists(work_.out() + ".part"));

    const std::string part = work_.out() + ".part";
    if (cut) {
      std::filesystem::resize_file(part, std::filesystem::file_size(part) / 2);
    } else {
      // Without -resume, a run says what an earlier one left, and starts
      // afresh (which does not forget it: the next run still may resume).
      const std::string tmp = work_.runTmp();
      ProcResult plain = RunTool(Args(server.Url(), {"-thread", "1", "-retry", "0"}));
      ASSERT_EQ(plain.status, 1);
      EXPECT_THAT(Lines(plain.err)[0],
                  ::testing::MatchesRegex("[5-7] segments of an earlier run of this stream are "
                                          "stored in " + tmp + ": -resume keeps them; starting "
                                          "afresh"));
    }
    failing = false;
    const std::vector<int> before = Counts(server, 8);
    r = RunTool(Args(server.Url(), {"-thread", "1", "-resume"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work_.out()) == s.Plaintext()) << "output differs";
    const std::vector<int> asked = Minus(Counts(server, 8), before);
    const int kept = Resumed(r);
    if (cut) {
      // The segments that waited in files are kept; the part is not.
      EXPECT_EQ(std::ranges::count(asked, 0), kept);
      EXPECT_EQ(asked[0], 1);
    } else {
      EXPECT_GE(kept, 5);
      EXPECT_EQ(std::ranges::count(asked, 1), 8 - kept);
      EXPECT_EQ((std::vector<int>(asked.begin(), asked.begin() + 6)),
                (std::vector<int>{0, 0, 0, 0, 0, 1}));
    }
    EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
  }
}

// The part file is kept only when it is the one the journal describes:
// another stream's run may have written its own part to the same -o in
// the meantime (longer than the journal says, so that its length alone
// passes), or the part may have been rewritten at its very length, or the
// journal may be of an older version, which proves no part. Each time
// one line says so, the part's segments are fetched again, and the output
// is the stream's own.
TEST_F(ResumeTest, PartFileMustBeTheOneTheJournalDescribes) {
  Stream a(0), b(0);
  a.Segments(8, 10000);
  b.Segments(8, 30000);
  std::atomic<bool> failing{true};
  FakeStreamServer server;
  server.Serve(a, "/a/");
  server.Serve(b, "/b/");
  for (const char* seg : {"/a/seg5.ts", "/b/seg6.ts"}) {
    server.Handle(seg, [&](const FakeRequest&, httplib::Response& res) {
      if (!failing) return false;
      res.status = 404;
      return true;
    });
  }
  const std::string part = work_.out() + ".part";
  static const struct {
    const char* name;
    const char* meantime;  // "other stream", "same length", "older journal"
  } cases[] = {
      {"another stream's part", "other stream"},
      {"rewritten at its length", "same length"},
      {"a journal without a check", "older journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failing = true;
    work_.FetchArgs(server.Url());  // a fresh temporary directory
    std::filesystem::remove(part);
    ProcResult r = RunTool(Args(server.Url("/a/list.m3u8"), {"-thread", "1", "-retry", "0"}));
    ASSERT_EQ(r.status, 1) << r.err;
    ASSERT_TRUE(FileExists(part));
    const std::string meantime = c.meantime;
    if (meantime == "other stream") {
      // b's run, with a temporary directory of its own, fails too.
      const std::string otherTmp = work_.Join("other-tmp");
      r = RunTool({"-i", server.Url("/b/list.m3u8"), "-o", work_.out(), "-t", otherTmp,
                   "-thread", "1", "-retry", "0"});
      ASSERT_EQ(r.status, 1) << r.err;
      std::filesystem::remove_all(otherTmp);
    } else if (meantime == "same length") {
      std::string bytes = ReadFile(part);
      for (char& ch : bytes) ch = static_cast<char>(~ch);
      WriteFile(part, bytes);
    } else {
      const std::string journal = work_.runTmp() + "/.hlsfetch.journal";
      std::string text = ReadFile(journal);
      for (size_t at = text.find("\npart "); at != std::string::npos;
           at = text.find("\npart ", at + 1)) {
        const size_t end = text.find('\n', at + 1);
        const size_t check = text.rfind(' ', end);
        text.erase(check, end - check);
      }
      WriteFile(journal, text);
    }
    failing = false;
    const int before = server.Count("/a/seg0.ts");
    r = RunTool(Args(server.Url("/a/list.m3u8"), {"-thread", "1", "-resume"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work_.out()) == a.Plaintext()) << "output differs";
    EXPECT_EQ(Lines(r.err), (std::vector<std::string>{
                                "resume: " + part + " is not the part file the journal in " +
                                work_.runTmp() + " describes: its segments are fetched again"}));
    // Only the segments that waited in files beyond the part are kept.
    EXPECT_LE(Resumed(r), 3);
    EXPECT_EQ(server.Count("/a/seg0.ts") - before, 1);
    EXPECT_EQ(DirEntries(work_.tmp()), std::vector<std::string>{});
    std::filesystem::remove(work_.out());
  }
}

// Two renditions of one program whose URLs differ only in their queries
// ("?v=720", "?v=1080", in the playlist's URL and every segment's), cut
// apart at other moments: the journal of the first is not the second's,
// which is downloaded whole, into a file of its own bytes alone.
TEST_F(ResumeTest, StreamsThatDifferOnlyInTheirQueriesAreToldApart) {
  Stream low(0), high(0);
  low.Segments(6, 4000);
  high.Segments(6, 9000);
  std::atomic<bool> failing{true};
  FakeStreamServer server;
  auto of = [&](const FakeRequest& req) -> const Stream& {
    return req.query == "v=1080" ? high : low;
  };
  server.Handle("/list.m3u8", [&](const FakeRequest& req, httplib::Response& res) {
    std::string text = of(req).Playlist();
    for (size_t at = text.find(".ts\n"); at != std::string::npos;
         at = text.find(".ts\n", at + 1)) {
      text.insert(at + 3, "?" + req.query);
    }
    // The higher one is cut a frame earlier.
    if (req.query == "v=1080") {
      for (size_t at = text.find("#EXTINF:4.000"); at != std::string::npos;
           at = text.find("#EXTINF:4.000", at + 1)) {
        text.replace(at, 13, "#EXTINF:3.960");
      }
    }
    res.set_content(text, "application/vnd.apple.mpegurl");
    return true;
  });
  server.Handle("", [&](const FakeRequest& req, httplib::Response& res) {
    if (!req.path.starts_with("/seg")) return false;
    if (failing && req.path == "/seg3.ts") {
      res.status = 404;
      return true;
    }
    for (const auto& [name, body] : of(req).Files()) {
      if ("/" + name == req.path) res.set_content(body, "video/mp2t");
    }
    return true;
  });
  ProcResult r = RunTool(Args(server.Url("/list.m3u8?v=720"), {"-thread", "1", "-retry", "0"}));
  ASSERT_EQ(r.status, 1) << r.err;
  failing = false;
  const int before = server.Count("/seg0.ts");
  r = RunTool(Args(server.Url("/list.m3u8?v=1080"), {"-thread", "1", "-resume"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.out()) == high.Plaintext()) << "output differs";
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"resume: the journal in " + work_.runTmp() +
                                                    " is for another stream: starting afresh"}));
  EXPECT_EQ(server.Count("/seg0.ts") - before, 1);
}

// A journal is used only for its own stream: the same playlist fetched with
// other signed tokens (in its URL and in every segment's) is the same
// stream; another playlist is not, and neither is a damaged journal. Either
// way the run goes on and the output is right.
TEST_F(ResumeTest, JournalOnlyForItsOwnStream) {
  Stream a(0), b(0);
  a.Segments(6, 4000);
  b.Segment(3000);
  b.Segments(5, 4100);
  std::atomic<bool> failing{true};
  FakeStreamServer server;
  server.Serve(a, "/a/");
  server.Serve(b, "/b/");
  // Each fetch of a's playlist signs its segment URIs anew.
  server.Handle("/a/list.m3u8", [&](const FakeRequest& req, httplib::Response& res) {
    std::string text = a.Playlist();
    const std::string token = "?token=" + std::to_string(req.nth);
    for (size_t at = text.find(".ts\n"); at != std::string::npos;
         at = text.find(".ts\n", at + token.size() + 4)) {
      text.insert(at + 3, token);
    }
    res.set_content(text, "application/vnd.apple.mpegurl");
    return true;
  });
  server.Handle("/a/seg3.ts", [&](const FakeRequest&, httplib::Response& res) {
    if (!failing) return false;
    res.status = 500;
    return true;
  });

  static const struct {
    const char* name;
    const char* input;      // the second run's playlist
    bool damage;            // the journal is garbled between the runs
    const char* errLine;    // "" = resumed; {tmp} stands for the directory
    int resumed;
  } cases[] = {
      {"same stream, new tokens", "/a/list.m3u8?sig=second", false, "", 3},
      {"another stream", "/b/list.m3u8", false,
       "resume: the journal in {tmp} is for another stream: starting afresh", 0},
      {"damaged journal", "/a/list.m3u8?sig=second", true,
       "resume: the journal in {tmp} is damaged (line 3: bad number): starting afresh", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failing = true;
    std::vector<std::string> first = work_.FetchArgs(server.Url("/a/list.m3u8?sig=first"));
    first.insert(first.end(), {"-thread", "1", "-retry", "0"});
    ProcResult r = RunTool(first);
    ASSERT_EQ(r.status, 1) << r.err;
    failing = false;
    if (c.damage) {
      const std::string journal = work_.runTmp() + "/.hlsfetch.journal";
      std::string text = ReadFile(journal);
      text.insert(text.find('\n', text.find('\n') + 1) + 1, "seg one\n");
      WriteFile(journal, text);
    }
    const std::string prefix = std::string(c.input).substr(0, 2);  // "/a" or "/b"
    const std::vector<int> before = Counts(server, 6, prefix);
    r = RunTool(Args(server.Url(c.input), {"-thread", "1", "-resume"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Stream& want = prefix == "/a" ? a : b;
    EXPECT_TRUE(ReadFile(work_.out()) == want.Plaintext()) << "output differs";
    std::string errLine = c.errLine;
    if (size_t at = errLine.find("{tmp}"); at != std::string::npos) {
      errLine.replace(at, 5, work_.runTmp());
    }
    EXPECT_EQ(Lines(r.err), errLine.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{errLine});
    // The first run stored 0-2, and maybe the segments after the one that
    // failed while it stopped.
    const std::vector<int> asked = Minus(Counts(server, 6, prefix), before);
    if (c.resumed > 0) {
      const int kept = Resumed(r);
      EXPECT_GE(kept, c.resumed);
      EXPECT_EQ(std::ranges::count(asked, 1), 6 - kept);
      EXPECT_EQ((std::vector<int>(asked.begin(), asked.begin() + 4)),
                (std::vector<int>{0, 0, 0, 1}));
    } else {
      EXPECT_EQ(asked, std::vector<int>(6, 1));
    }
  }
}

}  // namespace
}  // namespace testing_support
