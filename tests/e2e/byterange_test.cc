// Segments that are sub-ranges of one resource (EXT-X-BYTERANGE), end to
// end: the built tool against a real nginx, which answers Range requests,
// and against local files.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/stream.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testing_support::EncryptAes128Cbc;
using testing_support::Nginx;
using testing_support::NginxOptions;
using testing_support::ProcResult;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProcess;
using testing_support::SegmentBytes;
using testing_support::SequenceIv;
using testing_support::TempDir;
using testing_support::ToolPath;
using testing_support::WriteFile;

const std::string kKey = "0123456789abcdef";

using testing_support::RunTool;

using testing_support::Lines;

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
class ByteRangeE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    NginxOptions options;
    options.root = root_->path();
    options.extraServerConfig = "location /norange/ { max_ranges 0; }";
    nginx_ = std::make_unique<Nginx>(options);
  }
  static void TearDownTestSuite() {
    nginx_.reset();
    root_.reset();
  }
  void SetUp() override { ASSERT_TRUE(nginx_->ok()) << nginx_->error(); }

  // Writes the files of `s` into a fresh directory served at "/<name>/";
  // returns its URL with the final "/".
  std::string Serve(const std::string& name, const RangedStream& s) {
    const std::string dir = root_->Join(name);
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/all.bin", s.resource);
    WriteFile(dir + "/key.bin", kKey);
    WriteFile(dir + "/list.m3u8", s.playlist);
    return nginx_->BaseUrl() + "/" + name + "/";
  }
  std::string Dir(const std::string& name) { return root_->Join(name); }

  static std::unique_ptr<TempDir> root_;
  static std::unique_ptr<Nginx> nginx_;
  TempDir work_;
};

std::unique_ptr<TempDir> ByteRangeE2ETest::root_;
std::unique_ptr<Nginx> ByteRangeE2ETest::nginx_;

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
      const std::string tmp = work_.Join(std::string(c.name) + (local ? "-local" : "-http"));
      std::filesystem::create_directories(tmp);
      const std::string out = work_.Join("out.ts");
      const std::string input = local ? Dir(c.name) + "/list.m3u8" : url + "list.m3u8";
      ProcResult r = RunTool({"-i", input, "-o", out, "-t", tmp, "-thread", "4"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(ReadFile(out) == s.plaintext) << "output differs";
      EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
  }
}

// A server that ignores Range answers with the whole resource: never
// stored as the segment. Only a range that is the whole resource may come
// back as 200.
TEST_F(ByteRangeE2ETest, WholeResourceForARangeFailsTheAttempt) {
  RangedStream s = MakeRangedStream(true, false);
  const std::string url = Serve("norange", s);
  const std::string tmp = work_.Join("tmp");
  std::filesystem::create_directories(tmp);
  ProcResult r = RunTool({"-i", url + "list.m3u8", "-o", work_.Join("out.ts"), "-t", tmp,
                          "-retry", "1"});
  EXPECT_EQ(r.status, 1);
  const std::string bad = "download seg 30 from " + url +
                          "all.bin response not good: server ignored the byte range: 200 "
                          "with " + std::to_string(s.resource.size()) + " bytes for bytes 0-" +
                          std::to_string(1000 + 2 * 333 - 1);
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{bad, bad, "seg 30 failed after 1 retries"}));
  EXPECT_FALSE(std::filesystem::exists(work_.Join("out.ts")));

  // One range covering the whole resource: a 200 is exactly its bytes.
  const std::string dir = Dir("norange");
  WriteFile(dir + "/whole.m3u8",
            "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n#EXT-X-BYTERANGE:" +
                std::to_string(s.resource.size()) + "@0\nall.bin\n");
  r = RunTool({"-i", url + "whole.m3u8", "-o", work_.Join("whole.ts"), "-t", tmp});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(work_.Join("whole.ts")) == s.resource);
}

// A range that runs past the end of the resource: the server sends less,
// locally the read comes short. Either way the attempt fails.
TEST_F(ByteRangeE2ETest, RangePastTheEndFails) {
  RangedStream s;
  s.resource = SegmentBytes(1, 3000);
  s.playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n#EXT-X-BYTERANGE:1000@2500\n"
               "all.bin\n";
  const std::string url = Serve("short", s);
  const std::string tmp = work_.Join("tmp");
  std::filesystem::create_directories(tmp);

  ProcResult r = RunTool({"-i", url + "list.m3u8", "-o", work_.Join("a.ts"), "-t", tmp,
                          "-retry", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err),
            (std::vector<std::string>{"download seg 0 from " + url +
                                          "all.bin response not good: 206 with Content-Range "
                                          "bytes 2500-2999/3000 for bytes 2500-3499",
                                      "seg 0 failed after 0 retries"}));

  r = RunTool({"-i", Dir("short") + "/list.m3u8", "-o", work_.Join("b.ts"), "-t", tmp,
               "-retry", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err),
            (std::vector<std::string>{"seg 0 write error: read " + Dir("short") +
                                          "/all.bin: unexpected EOF",
                                      "seg 0 failed after 0 retries"}));
}

}  // namespace
