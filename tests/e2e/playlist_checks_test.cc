// Playlists that would give a file that passes for a complete one: one
// that lists nothing, and a part of one that a Range field asked for.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_stream_server.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

class PlaylistChecksTest : public ::testing::Test {
 protected:
  FakeStreamServer server_;
  ToolWorkDir work_;
};

TEST_F(PlaylistChecksTest, NoSegmentsIsAFailure) {
  static const char* const kLists[] = {
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-ENDLIST\n",
      // Without an end it may be live: still nothing to download now.
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n",
  };
  for (const char* list : kLists) {
    server_.AddFile("/empty.m3u8", list);
    ProcResult r = work_.Fetch(server_.Url("/empty.m3u8"));
    EXPECT_EQ(r.status, 1) << list;
    ASSERT_FALSE(Lines(r.err).empty()) << list;
    EXPECT_EQ(Lines(r.err).back(), "the playlist lists no segments") << list;
    EXPECT_FALSE(FileExists(work_.out())) << list;
    EXPECT_EQ(DirEntries(work_.path()), std::vector<std::string>{"tmp"}) << list;
  }
}

// Segments marked as gaps have no place in the output: a playlist of
// nothing but gaps, or a rendition of nothing but gaps (joined or beside
// the video), would give a file without media that passes for complete.
TEST_F(PlaylistChecksTest, OnlyGapsIsAFailure) {
  const std::string gaps = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
                           "#EXT-X-GAP\n#EXTINF:2,\ng0.ts\n#EXT-X-GAP\n#EXTINF:2,\ng1.ts\n"
                           "#EXT-X-ENDLIST\n";
  Stream video;
  video.Segments(2, 3000);
  server_.Serve(video, "/v/");
  server_.AddFile("/gaps.m3u8", gaps);
  server_.AddFile("/master.m3u8",
                  "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,"
                  "URI=\"gaps.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=100000,AUDIO=\"a\"\n"
                  "v/list.m3u8\n");
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> extra;
  } cases[] = {
      {"media playlist", "/gaps.m3u8", {}},
      {"joined audio rendition", "/master.m3u8", {"-variant", "1"}},
      {"separate audio rendition", "/master.m3u8", {"-variant", "1", "-separate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult r = work_.Fetch(server_.Url(c.path), c.extra);
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(Lines(r.err).empty());
    EXPECT_EQ(Lines(r.err).back(), "every segment of the playlist is marked as a gap");
    EXPECT_EQ(r.err.find("done:"), std::string::npos) << r.err;
    EXPECT_EQ(DirEntries(work_.path()), std::vector<std::string>{"tmp"});
  }
}

// A recording that ends without a segment recorded (the live playlist
// listed gaps alone, then its end) fails too, with no output left.
TEST_F(PlaylistChecksTest, RecordingOfNothingIsAFailure) {
  server_.Handle("/live.m3u8", [](const FakeRequest& req, httplib::Response& res) {
    std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
                       "#EXT-X-GAP\n#EXTINF:1,\ng0.ts\n#EXT-X-GAP\n#EXTINF:1,\ng1.ts\n";
    if (req.nth > 0) list += "#EXT-X-ENDLIST\n";
    res.set_content(list, "application/vnd.apple.mpegurl");
    return true;
  });
  ProcResult r = work_.Fetch(server_.Url("/live.m3u8"), {"-live"});
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(Lines(r.err).empty()) << r.err;
  EXPECT_EQ(Lines(r.err).back(), "download failed: the recording ended with no segment recorded");
  EXPECT_EQ(r.err.find("done:"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(work_.out()));
  EXPECT_FALSE(FileExists(work_.out() + ".part"));
}

// -H Range is for the segments: the playlist is asked for whole, and a part
// of it is never taken for it.
TEST_F(PlaylistChecksTest, RangeFieldIsForSegmentsOnly) {
  Stream s;
  s.Segments(3, 4000);
  server_.Serve(s);
  ProcResult r = work_.Fetch(server_.Url(), {"-H", "Range: bytes=0-999"});
  const std::vector<FakeRequest> requests = server_.Requests();
  ASSERT_FALSE(requests.empty()) << r.err;
  EXPECT_EQ(requests[0].path, "/list.m3u8");
  EXPECT_EQ(requests[0].headers.count("Range"), 0u);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Header("Range"), "bytes=0-999") << requests[i].path;
  }

  FakeStreamServer partial;
  partial.Handle("/list.m3u8", [&s](const FakeRequest&, httplib::Response& res) {
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-39/" + std::to_string(s.Playlist().size()));
    res.set_content(s.Playlist().substr(0, 40), "application/vnd.apple.mpegurl");
    return true;
  });
  r = work_.Fetch(partial.Url());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err),
            std::vector<std::string>{"decode m3u8 file failed: the server answered with a part "
                                     "of the playlist (206 Partial Content)"});
  EXPECT_FALSE(FileExists(work_.out()));
}

}  // namespace
}  // namespace testing_support
