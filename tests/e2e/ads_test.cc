// Segments left out on request, end to end: -noads over the playlist's ad
// breaks and -drop over segment URIs. What the server was asked for and the
// output's bytes show that exactly the programme's segments were taken.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

// The segments the server was asked for, by path.
std::set<std::string> SegmentsAsked(const FakeStreamServer& server) {
  std::set<std::string> asked;
  for (const FakeRequest& r : server.Requests()) {
    if (r.path.ends_with(".ts")) asked.insert(r.path);
  }
  return asked;
}

TEST(AdsTest, LeftOutOnRequest) {
  const struct {
    const char* name;
    // Tags before each of six segments (4 s each), seg0 ... seg5.
    std::vector<std::string> tags;
    std::vector<std::string> flags;
    std::set<int> kept;
    std::string line;
  } cases[] = {
      {"cue out, cue in",
       {"", "#EXT-X-CUE-OUT:8", "", "#EXT-X-CUE-IN", "#EXT-X-CUE-OUT:DURATION=4", "#EXT-X-CUE-IN"},
       {"-noads"},
       {0, 3, 5},
       "left out as asked (-noads, -drop): 3 segments, 12.0 s"},
      {"SCTE-35 date ranges",
       {"#EXT-X-PROGRAM-DATE-TIME:2027-01-04T06:00:00.000Z\n"
        "#EXT-X-DATERANGE:ID=\"1\",START-DATE=\"2027-01-04T06:00:04.000Z\","
        "PLANNED-DURATION=8,SCTE35-OUT=0xFC302000",
        "", "",
        "#EXT-X-DATERANGE:ID=\"2\",START-DATE=\"2027-01-04T06:00:16.000Z\",SCTE35-OUT=0xFC30",
        "#EXT-X-DATERANGE:ID=\"2\",START-DATE=\"2027-01-04T06:00:20.000Z\",SCTE35-IN=0xFC30",
        ""},
       {"-noads"},
       {0, 3, 5},
       "left out as asked (-noads, -drop): 3 segments, 12.0 s"},
      {"-drop with -noads",
       {"", "#EXT-X-CUE-OUT-CONT:ElapsedTime=0,Duration=4", "", "", "", ""},
       {"-noads", "-drop", "seg[24]\\.ts$"},
       {0, 3, 5},
       "left out as asked (-noads, -drop): 3 segments, 12.0 s"},
      {"ad tags kept without -noads", {"", "#EXT-X-CUE-OUT:8", "", "#EXT-X-CUE-IN", "", ""}, {},
       {0, 1, 2, 3, 4, 5}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    std::string want;
    for (int i = 0; i < 6; ++i) {
      if (!c.tags[i].empty()) s.Tag(c.tags[i]);
      const size_t size = 1000 + 188 * static_cast<size_t>(i);
      s.Segment(size);
      if (c.kept.contains(i)) want += SegmentBytes(static_cast<uint64_t>(i), size);
    }
    FakeStreamServer server;
    server.Serve(s);
    ToolWorkDir work;
    ProcResult r = work.Fetch(server.Url(), c.flags);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work.out()) == want);
    std::set<std::string> wantAsked;
    for (int i : c.kept) wantAsked.insert("/seg" + std::to_string(i) + ".ts");
    EXPECT_EQ(SegmentsAsked(server), wantAsked);
    const std::vector<std::string> err = Lines(r.err);
    int said = 0;
    for (const std::string& line : err) {
      if (line.starts_with("left out")) {
        ++said;
        EXPECT_EQ(line, c.line);
      }
      EXPECT_EQ(line.find("gap"), line.npos) << line;
    }
    EXPECT_EQ(said, c.line.empty() ? 0 : 1) << r.err;
  }
}

// A -drop that is no regular expression is a command-line error.
TEST(AdsTest, BadDropPatternIsAUsageError) {
  ToolWorkDir work;
  ProcResult r = work.Fetch("http://127.0.0.1:1/list.m3u8", {"-drop", "seg[0-"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("-drop"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace testing_support
