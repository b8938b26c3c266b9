// -version: the tool's version as the build gave it, and the libcurl,
// OpenSSL and libavformat the process runs with.

#include <curl/curl.h>
#include <openssl/crypto.h>
extern "C" {
#include <libavformat/avformat.h>
}

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace testing_support {
namespace {

TEST(VersionTest, PrintsToolAndLibraryVersions) {
  const std::string want = std::string("hlsfetch ") + HLSFETCH_PROJECT_VERSION + "\nlibcurl " +
                           curl_version_info(CURLVERSION_NOW)->version + "\n" +
                           OpenSSL_version(OPENSSL_VERSION) + "\nlibavformat " +
                           std::to_string(AV_VERSION_MAJOR(avformat_version())) + "." +
                           std::to_string(AV_VERSION_MINOR(avformat_version())) + "." +
                           std::to_string(AV_VERSION_MICRO(avformat_version())) + "\n";
  // Whatever else the command line says: nothing is checked or fetched.
  static const std::vector<std::string> cases[] = {
      {"-version"},
      {"--version"},
      {"-version", "-i", "http://127.0.0.1:1/list.m3u8", "-o", "/no/such/dir/out.ts"},
      {"-version", "-bogus", "-retry", "-1"},
      {"-o", "out.ts", "-version", "-h"},
  };
  for (const auto& args : cases) {
    ProcResult r = RunTool(args);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.out, want) << args.size();
    EXPECT_EQ(r.err, "") << args.size();
  }
}

// A version that could not be written is no success.
TEST(VersionTest, UnwritableOutputFails) {
  ProcResult r = RunToolUnder({"/bin/sh", "-c", "exec \"$0\" -version >/dev/full", ToolPath()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{
                             "write version: write standard output: No space left on device"});
}

}  // namespace
}  // namespace testing_support
