// The tool over every playlist of the corpus (tests/data/playlists and
// tests/data/peers/playlists: text that nobody on this project wrote, some
// of it broken on purpose), run as a user would. Its URIs point at example
// hosts: every request goes to a proxy that refuses it at once, so nothing
// leaves the machine and each run must end in a clear failure, whatever the
// playlist holds.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/nginx.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace testing_support {
namespace {

const std::string kDataDir = HLSFETCH_SOURCE_DIR "/tests/data/";

// The master playlists of the corpus and how many variants each lists; every
// other file is a media playlist or no playlist at all.
const std::map<std::string, int> kMasters = {
    {"peers/playlists/globo-multi-media.m3u8", 3},
    {"peers/playlists/globo-variant-iframes.m3u8", 9},
    {"peers/playlists/grafov-master.m3u8", 5},
    {"peers/playlists/m3u8rs-master-blankline.m3u8", 4},
    {"peers/playlists/m3u8rs-master-no-newline.m3u8", 6},
    {"peers/playlists/seth-master-iframes.m3u8", 7},
    {"peers/playlists/sile-master-audio-groups.m3u8", 15},
};

// Far above any line the tool has reason to write (a long URL with its
// error): a longer one carries what it read, uncut.
constexpr size_t kMaxLine = 1000;

// The .m3u8 files of both folders, by path below tests/data, sorted.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  for (const char* dir : {"playlists", "peers/playlists"}) {
    for (const auto& entry : std::filesystem::directory_iterator(kDataDir + dir)) {
      if (entry.path().extension() == ".m3u8") {
        files.push_back(std::string(dir) + "/" + entry.path().filename().string());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with(prefix);
  }));
}

class CorpusTest : public ::testing::Test {
 protected:
  // The tool run on `file` (below tests/data) with -retry 0 -q and `extra`,
  // in a work directory of its own.
  ProcResult Run(const std::string& file, ToolWorkDir& work,
                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = work.FetchArgs(kDataDir + file);
    args.insert(args.end(), {"-retry", "0", "-q"});
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args, Proxied());
  }

  // Every proxy variable set to proxy_.
  RunOptions Proxied() const {
    RunOptions options;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_.port());
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY"}) {
      options.env.emplace_back(name, proxy);
    }
    // Each run is over in a moment; one still going by then hangs.
    options.timeoutSeconds = 30;
    return options;
  }

  // What every run must show: it failed by itself with status 1 (not 0, not
  // a usage error, not a signal or the timeout's kill), its last line says
  // so, nothing it wrote holds raw control bytes or an uncut line, and no
  // output is left but a .part the run says it keeps for -resume.
  static void ExpectCleanFailure(const std::string& file, const ProcResult& r,
                                 const ToolWorkDir& work) {
    EXPECT_EQ(r.status, 1) << file << "\n" << r.err;
    for (char c : r.err) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\n') || u == 0x7f) {
        ADD_FAILURE() << file << ": raw control byte " << static_cast<int>(u) << " in\n" << r.err;
        break;
      }
    }
    const std::vector<std::string> lines = Lines(r.err);
    for (const std::string& line : lines) {
      EXPECT_LE(line.size(), kMaxLine) << file << ": " << line.substr(0, 200) << "...";
    }
    ASSERT_FALSE(lines.empty()) << file;
    const std::string& last = lines.back();
    EXPECT_TRUE(last.find("failed") != std::string::npos ||
                last == "the playlist lists no segments")
        << file << ": " << last;

    std::vector<std::string> left = DirEntries(work.path());
    std::erase(left, "tmp");
    if (r.err.find("run the same command with -resume") != std::string::npos) {
      std::erase(left, "out.ts.part");
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << file << "\n" << r.err;
  }

  RefusingPort proxy_;
};

// The proxy the runs are given refuses plain and TLS requests alike: what
// the corpus names is never asked of the network.
TEST_F(CorpusTest, EveryRequestGoesToTheRefusingProxy) {
  const std::string refused = "127.0.0.1 port " + std::to_string(proxy_.port());
  ToolWorkDir work;
  for (const char* url : {"http://example.com/list.m3u8", "https://example.com/list.m3u8"}) {
    std::vector<std::string> args = work.FetchArgs(url);
    args.insert(args.end(), {"-retry", "0", "-q"});
    ProcResult r = RunTool(args, Proxied());
    EXPECT_EQ(r.status, 1) << url << "\n" << r.err;
    EXPECT_NE(r.err.find(refused), std::string::npos) << url << "\n" << r.err;
  }
}

// Every file as given: media playlists fail on their first request (or are
// refused with their error), master playlists list their variants and ask
// for a choice.
TEST_F(CorpusTest, EveryPlaylistFailsCleanly) {
  const std::vector<std::string> files = CorpusFiles();
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    ToolWorkDir work;
    ProcResult r = Run(file, work);
    ExpectCleanFailure(file, r, work);
    const std::vector<std::string> lines = Lines(r.err);
    auto master = kMasters.find(file);
    if (master != kMasters.end()) {
      EXPECT_EQ(Count(lines, "variant "), master->second) << file << "\n" << r.err;
      EXPECT_EQ(Count(lines, "choose one with -variant best|worst|N"), 1) << file << "\n"
                                                                         << r.err;
    } else {
      EXPECT_EQ(Count(lines, "choose one with -variant"), 0) << file << "\n" << r.err;
    }
  }
}

// The master playlists with a variant chosen: the run goes on to that
// variant's playlist, which is not there, and fails as cleanly.
TEST_F(CorpusTest, MasterPlaylistsWithBestVariantFailCleanly) {
  for (const auto& [file, variants] : kMasters) {
    ToolWorkDir work;
    ProcResult r = Run(file, work, {"-variant", "best"});
    ExpectCleanFailure(file, r, work);
    EXPECT_EQ(Count(Lines(r.err), "choose one with -variant"), 0) << file << "\n" << r.err;
  }
}

}  // namespace
}  // namespace testing_support
