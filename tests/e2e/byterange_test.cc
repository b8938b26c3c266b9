// Segments that are sub-ranges of one resource (EXT-X-BYTERANGE), end to
// end: the built tool against a real nginx, which answers Range requests,
// and against local files.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/nginx.h"
#include "support/process.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

const std::string kKey = "0123456789abcdef";

// Ten segments stored back to back in one resource, "all.bin", and the
// playlist that names them as sub-ranges.
struct RangedStream {
  std::string resource;
  std::string playlist;
  std::string plaintext;
};

RangedStream MakeRangedStream(bool explicitOffsets, bool encrypted) {
  RangedStream s;
  s.playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:30\n";
  if (encrypted) s.playlist += "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n";
  for (uint64_t seq = 30; seq < 40; ++seq) {
    std::string plain = SegmentBytes(seq, 1000 + (seq % 4) * 333);
    std::string stored = encrypted ? EncryptAes128Cbc(plain, kKey, SequenceIv(seq)) : plain;
    std::string range = std::to_string(stored.size());
    // The first sub-range always says where it starts.
    if (explicitOffsets || seq == 30) {
      range += '@';
      range += std::to_string(s.resource.size());
    }
    s.playlist += "#EXTINF:4,\n#EXT-X-BYTERANGE:" + range + "\nall.bin\n";
    s.resource += stored;
    s.plaintext += plain;
  }
  // Bytes after the last range that no segment names.
  s.resource += "trailing bytes";
  s.playlist += "#EXT-X-ENDLIST\n";
  return s;
}

// One nginx for the suite; "/norange/" is served with ranges switched off,
// so that it answers every request with the whole file.
class ByteRangeE2ETest : public NginxStreamTest {
 protected:
  static void SetUpTestSuite() { StartNginx("location /norange/ { max_ranges 0; }"); }

  // Writes the files of `s` into a fresh directory served at "/<name>/";
  // returns its URL with the final "/".
  static std::string Serve(const std::string& name, const RangedStream& s) {
    const std::string url = ServeDir(name);
    WriteFile(Path(name + "/all.bin"), s.resource);
    WriteFile(Path(name + "/key.bin"), kKey);
    WriteFile(Path(name + "/list.m3u8"), s.playlist);
    return url;
  }
};

TEST_F(ByteRangeE2ETest, SubRangesAreStoredExactly) {
  static const struct {
    const char* name;
    bool explicitOffsets;
    bool encrypted;
  } cases[] = {
      {"explicit", true, false},
      {"implied", false, false},
      {"implied-aes", false, true},
  };
  for (const auto& c : cases) {
    RangedStream s = MakeRangedStream(c.explicitOffsets, c.encrypted);
    const std::string url = Serve(c.name, s);
    for (bool local : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (local ? ", local files" : ", over HTTP"));
      const std::string input = local ? Path(std::string(c.name) + "/list.m3u8")
                                      : url + "list.m3u8";
      ProcResult r = work_.Fetch(input, {"-thread", "4"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(ReadFile(work_.out()) == s.plaintext) << "output differs";
      EXPECT_TRUE(std::filesystem::is_empty(work_.tmp()));
    }
  }
}

// A server that ignores Range answers with the whole resource: each
// segment's range is cut from it, with one line the first time. A whole
// resource that ends before the range does fails the attempt.
TEST_F(ByteRangeE2ETest, WholeResourceIsCutToTheRange) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "clear");
    RangedStream s = MakeRangedStream(false, encrypted);
    const std::string url = Serve("norange", s);
    ProcResult r = work_.Fetch(url + "list.m3u8", {"-thread", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work_.out()) == s.plaintext) << "output differs";
    const size_t first = encrypted ? (1000 + 2 * 333) / 16 * 16 + 16 : 1000 + 2 * 333;
    EXPECT_EQ(Lines(r.err),
              std::vector<std::string>{"download seg 30 from " + url +
                                       "all.bin: the server sent the whole resource for bytes "
                                       "0-" + std::to_string(first - 1) +
                                       "; the range is cut from it (and from every whole "
                                       "answer after it)"});
  }

  const size_t size = ReadFile(Path("norange/all.bin")).size();
  WriteFile(Path("norange/past.m3u8"),
            "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n#EXT-X-BYTERANGE:1000@" +
                std::to_string(size - 10) + "\nall.bin\n#EXT-X-ENDLIST\n");
  const std::string url = ServeDir("norange");
  ProcResult r = work_.Fetch(url + "past.m3u8", {"-retry", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err),
            (std::vector<std::string>{
                "download seg 0 from " + url +
                    "all.bin response not good: server ignored the byte range: 200 with " +
                    std::to_string(size) + " bytes for bytes " + std::to_string(size - 10) +
                    "-" + std::to_string(size - 10 + 999),
                "seg 0 failed after 0 retries"}));
}

// A range that runs past the end of the resource: the server sends less,
// locally the read comes short. Either way the attempt fails.
TEST_F(ByteRangeE2ETest, RangePastTheEndFails) {
  RangedStream s;
  s.resource = SegmentBytes(1, 3000);
  s.playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n#EXT-X-BYTERANGE:1000@2500\n"
               "all.bin\n#EXT-X-ENDLIST\n";
  const std::string url = Serve("short", s);

  ProcResult r = work_.Fetch(url + "list.m3u8", {"-retry", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err),
            (std::vector<std::string>{"download seg 0 from " + url +
                                          "all.bin response not good: 206 with Content-Range "
                                          "bytes 2500-2999/3000 for bytes 2500-3499",
                                      "seg 0 failed after 0 retries"}));

  r = work_.Fetch(Path("short/list.m3u8"), {"-retry", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err),
            (std::vector<std::string>{"seg 0 write error: read " + Path("short") +
                                          "/all.bin: unexpected EOF",
                                      "seg 0 failed after 0 retries"}));
}

}  // namespace
}  // namespace testing_support
