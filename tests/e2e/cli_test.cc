// Runs the built tool with command lines that end before any download: the
// option errors, the checks of the run sequence, the progress lines and the
// failure to load a playlist that is not there. Nothing leaves 127.0.0.1.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "cli/run.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using testing_support::ProcResult;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::WriteFile;

const char kKeyLower[] = "00112233445566778899aabbccddeeff";
const char kKeyUpper[] = "00112233445566778899AABBCCDDEEFF";

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

class CliTest : public ::testing::Test {
 protected:
  // Runs the tool in a fresh directory, with no proxy settings, so that
  // relative paths resolve there and loopback URLs are reached directly.
  ProcResult Tool(const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = dir_.path();
    return testing_support::RunTool(args, options);
  }

  // The listing the tool prints, with its program name as it was invoked.
  static std::string Usage() {
    hlsfetch::Settings settings;
    hlsfetch::FlagSet flags(testing_support::ToolPath());
    hlsfetch::RegisterOptions(flags, settings);
    return flags.Usage();
  }

  // `text` with the date and time taken off the front of every line; a line
  // without them fails the test.
  static std::string StripTimestamps(const std::string& text) {
    static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      std::string line = text.substr(start, end - start);
      std::smatch m;
      if (std::regex_search(line, m, kStamp)) {
        out += m.suffix().str();
      } else {
        ADD_FAILURE() << "line without date and time: " << line;
        out += line;
      }
      start = end;
    }
    return out;
  }

  static std::string Progress(const std::string& base, const std::string& in) {
    return "using base URL: " + base + "\ndecoding m3u8 from: " + in + "\n";
  }

  TempDir dir_;
};

// The command line's edge cases, one row each, in the order of the list
// the tool's behaviour is documented by. A row of status 2 expects its line
// (if any) and the usage listing as raw text; one of status 1 expects log
// lines, compared without their date and time.
TEST_F(CliTest, CommandLineEdgeCases) {
  const std::string missing = dir_.Join("missing.m3u8");
  const std::string base = dir_.path() + "/";
  // Would be read if an argument after a non-option were taken as one.
  WriteFile(dir_.Join("list.m3u8"), "#EXTM3U\n#EXTINF:1,\nseg.ts\n#EXT-X-ENDLIST\n");
  const std::string noFile = std::strerror(ENOENT);
  const std::string needOutput = "output file must be specified\n";
  const std::string loadMissing =
      "decode m3u8 file failed: open " + missing + ": " + noFile + "\n";
  const std::string keyForm = "please provide key in 32-char hex form\n";
  const std::string key = kKeyLower;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // for status 2, the line before the usage listing
  } cases[] = {
      {{}, 1, "", needOutput},
      {{"-nomerge"}, 1, Progress("", ""), "decode m3u8 file failed: open: " + noFile + "\n"},
      {{"-h"}, 2, "", ""},
      {{"-help"}, 2, "", ""},
      {{"--help"}, 2, "", ""},
      {{"-help=1"}, 2, "", ""},
      {{"-x", "1"}, 2, "", "flag provided but not defined: -x\n"},
      {{"-ua"}, 2, "", "flag provided but not defined: -ua\n"},
      {{"---o"}, 2, "", "bad flag syntax: ---o\n"},
      {{"-thread", "abc"}, 2, "", "invalid value \"abc\" for flag -thread: parse error\n"},
      // "false" ends the options: -o is not read.
      {{"-raw", "false", "-o", "out.ts"}, 1, "", needOutput},
      {{"list.m3u8", "-o", "out.ts"}, 1, "", needOutput},
      // -raw is -o's value, and the options go on after it.
      {{"-o", "-raw", "-i", missing}, 1, Progress(base, missing), loadMissing},
      {{"-i"}, 2, "", "flag needs an argument: -i\n"},
      // The pace options refuse a bound or a cap that is none.
      {{"-stall", "0"}, 2, "", "invalid value \"0\" for flag -stall: must be more than 0\n"},
      {{"-stall", "-1"}, 2, "", "invalid value \"-1\" for flag -stall: must be more than 0\n"},
      {{"-stall", "5s"}, 2, "", "invalid value \"5s\" for flag -stall: want a number of seconds\n"},
      {{"-rate", "0"}, 2, "", "invalid value \"0\" for flag -rate: must be more than 0\n"},
      {{"-rate", "2G"}, 2, "",
       "invalid value \"2G\" for flag -rate: want a number of bytes with an optional K or M\n"},
      {{"-stall", "0.5", "-rate", "1.5M"}, 1, "", needOutput},
      {{"-o", "out.ts", "-i", missing, "-key", kKeyLower}, 1, Progress(base, missing),
       loadMissing},
      {{"-o", "out.ts", "-i", missing, "-key", kKeyUpper}, 1, Progress(base, missing),
       loadMissing},
      {{"-o", "out.ts", "-i", missing, "-key", "0x" + key}, 1, "",
       "invalid key given: invalid byte: U+0078 'x'\n"},
      {{"-o", "out.ts", "-i", missing, "-key", key.substr(0, 30)}, 1, "", keyForm},
      {{"-o", "out.ts", "-i", missing, "-key", key + "00"}, 1, "", keyForm},
      {{"-o", "out.ts", "-i", missing, "-key", key.substr(0, 31)}, 1, "",
       "invalid key given: odd length hex string\n"},
      {{"-i", missing, "-key", "0xzz"}, 1, "", needOutput},
      {{"-o", "out.ts", "-i", "dir/list.m3u8"}, 1, Progress("dir/", "dir/list.m3u8"),
       "decode m3u8 file failed: open dir/list.m3u8: " + noFile + "\n"},
      {{"-o", "out.ts", "-i", "C:\\media\\list.m3u8"}, 1,
       Progress("", "C:\\media\\list.m3u8"),
       "decode m3u8 file failed: open C:\\media\\list.m3u8: " + noFile + "\n"},
      {{"-o", "out.ts", "-i", missing, "-baseurl", "https://host/x"}, 1,
       Progress("https://host/x/", missing), loadMissing},
      {{"-o", "out.ts", "-i", missing, "-baseurl", "https://host/x/"}, 1,
       Progress("https://host/x/", missing), loadMissing},
      {{"-o", "out.ts", "-i", missing, "-baseurl", "C:\\media"}, 1,
       Progress("C:\\media/", missing), loadMissing},
      // Below 1 the pipeline would wait for ever: refused after the other
      // checks, whether -i was given or not.
      {{"-thread", "0", "-o", "x"}, 1, "", "thread count must be at least 1\n"},
      {{"-split", "-o", "-", "-i", missing}, 1, "",
       "-split needs an output file (not -nomerge, a pipe or a device)\n"},
      {{"-split", "-subs", "en", "-o", "x.mkv", "-i", missing}, 1, "",
       "-split cannot be used with -subs\n"},
  };
  const std::string usage = Usage();
  for (const auto& c : cases) {
    ProcResult r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << Join(c.args);
    if (c.status == 2) {
      EXPECT_EQ(r.out, "") << Join(c.args);
      EXPECT_EQ(r.err, c.err + usage) << Join(c.args);
      continue;
    }
    EXPECT_EQ(StripTimestamps(r.out), c.out) << Join(c.args);
    EXPECT_EQ(StripTimestamps(r.err), c.err) << Join(c.args);
  }
  EXPECT_FALSE(testing_support::FileExists(dir_.Join("out.ts")));
  EXPECT_FALSE(testing_support::FileExists(dir_.Join("x")));
}

// The playlist may follow the options without -i; what follows it, or a
// second playlist beside -i, is named in one line and not used.
TEST_F(CliTest, PlaylistAfterTheOptions) {
  WriteFile(dir_.Join("a.ts"), "first segment ");
  WriteFile(dir_.Join("b.ts"), "second segment");
  WriteFile(dir_.Join("list.m3u8"),
            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"
            "#EXT-X-ENDLIST\n");
  const struct {
    std::vector<std::string> args;
    std::string line;  // on standard error; "" for none
  } cases[] = {
      {{"-o", "out.ts", "list.m3u8"}, ""},
      {{"-o", "out.ts", "--", "list.m3u8"}, ""},
      {{"-o", "out.ts", "list.m3u8", "-thread", "4"},
       "ignored after the playlist \"list.m3u8\": \"-thread\" \"4\"\n"},
      {{"-o", "out.ts", "-i", "list.m3u8", "other.m3u8"}, "ignored beside -i: \"other.m3u8\"\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_.Join("out.ts"));
    ProcResult r = Tool(c.args);
    EXPECT_EQ(r.status, 0) << Join(c.args) << r.err;
    EXPECT_EQ(StripTimestamps(r.err), c.line) << Join(c.args);
    EXPECT_NE(r.out.find("decoding m3u8 from: list.m3u8\n"), std::string::npos) << r.out;
    EXPECT_EQ(testing_support::ReadFile(dir_.Join("out.ts")), "first segment second segment")
        << Join(c.args);
  }
}

TEST_F(CliTest, CommandLineErrorsPrintLineAndUsage) {
  static const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"-x", "1"}, "flag provided but not defined: -x"},
      {{"-ua", "agent"}, "flag provided but not defined: -ua"},
      {{"---o"}, "bad flag syntax: ---o"},
      {{"-thread", "abc"},
       "invalid value \"abc\" for flag -thread: parse error"},
      {{"-retry", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -retry: value out of "
       "range"},
      {{"-raw=maybe"}, "invalid boolean value \"maybe\" for -raw: parse error"},
      {{"-o", "out.ts", "-i"}, "flag needs an argument: -i"},
      {{"-H", "Referer: a\nHost: b"},
       "invalid value \"Referer: a\\nHost: b\" for flag -H: control byte in header value"},
      {{"-variant", "-1"},
       "invalid value \"-1\" for flag -variant: want best, worst, a variant number from 1, or a "
       "height (720p), a size (1280x720), a bound (720p-) or a codec (h264, hevc, av1, vp9) "
       "joined by commas"},
      {{"-retry", "-1"}, "invalid value \"-1\" for flag -retry: must be 0 or more"},
      {{"-retry=-0x2", "-i", "list.m3u8"},
       "invalid value \"-0x2\" for flag -retry: must be 0 or more"},
  };
  const std::string usage = Usage();
  for (const auto& c : cases) {
    ProcResult r = Tool(c.args);
    EXPECT_EQ(r.status, 2) << Join(c.args);
    EXPECT_EQ(r.out, "") << Join(c.args);
    EXPECT_EQ(r.err, std::string(c.line) + "\n" + usage) << Join(c.args);
  }
}

TEST_F(CliTest, HelpPrintsUsageAlone) {
  const std::string usage = Usage();
  ASSERT_EQ(usage.rfind("Usage of " + testing_support::ToolPath() + ":\n", 0),
            0u);
  static const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--help"}, {"-help=1"}, {"-o", "out.ts", "--h"},
  };
  for (const auto& args : cases) {
    ProcResult r = Tool(args);
    EXPECT_EQ(r.status, 2) << Join(args);
    EXPECT_EQ(r.out, "") << Join(args);
    EXPECT_EQ(r.err, usage) << Join(args);
  }
}

// Failures of the checks that run before anything is announced: one fatal
// line on standard error, nothing on standard output.
TEST_F(CliTest, ChecksBeforeStartFailWithOneLine) {
  const std::string missing = dir_.Join("missing.m3u8");
  static const std::string kNeedOutput = "output file must be specified\n";
  static const std::string kKeyForm =
      "please provide key in 32-char hex form\n";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-i", missing}, kNeedOutput},
      // A missing -o is reported before a bad key.
      {{"-i", missing, "-key", "0xzz"}, kNeedOutput},
      {{"-i", missing, "-o", "out.ts", "-key", std::string("0x") + kKeyLower},
       "invalid key given: invalid byte: U+0078 'x'\n"},
      {{"-i", missing, "-o", "out.ts", "-key", std::string(kKeyLower).substr(0, 30)},
       kKeyForm},
      {{"-i", missing, "-o", "out.ts", "-key", std::string(kKeyLower) + "00"}, kKeyForm},
      {{"-i", missing, "-o", "out.ts", "-key", std::string(kKeyLower).substr(0, 31)},
       "invalid key given: odd length hex string\n"},
      {{"-o", "out.ts", "-i", missing, "-thread", "0"},
       "thread count must be at least 1\n"},
      {{"-i", missing, "-nomerge", "-thread=-3"}, "thread count must be at least 1\n"},
      // The key is checked before the thread count.
      {{"-i", missing, "-o", "out.ts", "-thread", "0", "-key", "abc"},
       "invalid key given: odd length hex string\n"},
  };
  for (const auto& c : cases) {
    ProcResult r = Tool(c.args);
    EXPECT_EQ(r.status, 1) << Join(c.args);
    EXPECT_EQ(r.out, "") << Join(c.args);
    EXPECT_EQ(StripTimestamps(r.err), c.line) << Join(c.args);
  }
  EXPECT_FALSE(testing_support::FileExists(dir_.Join("out.ts")));
}

// Local inputs that do not exist: the two progress lines show the derived
// base URL, then loading fails with the system's error.
TEST_F(CliTest, ProgressLinesThenLoadFailure) {
  const std::string missing = dir_.Join("missing.m3u8");
  const std::string missingBase = dir_.path() + "/";
  const struct {
    std::vector<std::string> args;
    std::string base;
    std::string input;
  } cases[] = {
      {{"-o", "out.ts", "-i", missing}, missingBase, missing},
      {{"-o", "out.ts", "-i", missing, "-key", kKeyLower},
       missingBase,
       missing},
      {{"-o", "out.ts", "-i", missing, "-key", kKeyUpper},
       missingBase,
       missing},
      {{"-o", "-raw", "-i", missing}, missingBase, missing},
      {{"-o", "out.ts", "-i", "dir/list.m3u8"}, "dir/", "dir/list.m3u8"},
      {{"-o", "out.ts", "-i", "list.m3u8"}, "", "list.m3u8"},
      {{"-o", "out.ts", "-i", "C:\\media\\list.m3u8"},
       "",
       "C:\\media\\list.m3u8"},
      {{"-o", "out.ts", "-i", missing, "-baseurl", "https://host/x"},
       "https://host/x/",
       missing},
      {{"-o", "out.ts", "-i", missing, "-baseurl", "https://host/x/"},
       "https://host/x/",
       missing},
      {{"-o", "out.ts", "-i", missing, "-baseurl", "C:\\media"},
       "C:\\media/",
       missing},
  };
  const std::string enoent = std::strerror(ENOENT);
  for (const auto& c : cases) {
    ProcResult r = Tool(c.args);
    EXPECT_EQ(r.status, 1) << Join(c.args);
    EXPECT_EQ(StripTimestamps(r.out), Progress(c.base, c.input))
        << Join(c.args);
    std::string err = StripTimestamps(r.err);
    EXPECT_EQ(err.rfind("decode m3u8 file failed: ", 0), 0u)
        << Join(c.args) << ": " << err;
    EXPECT_NE(err.find(enoent + "\n"), std::string::npos)
        << Join(c.args) << ": " << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << Join(c.args) << ": " << err;
  }
}

// Lines about the command line as a whole, before anything is read.
TEST_F(CliTest, OutputNotUsedAndStandardOutputClosed) {
  const std::string missing = dir_.Join("missing.m3u8");
  ProcResult r = Tool({"-nomerge", "-o", "out.ts", "-i", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripTimestamps(r.err),
            "-o not used: with -nomerge the segments stay in the temporary directory\n"
            "decode m3u8 file failed: open " + missing + ": No such file or directory\n");

  // Started with descriptor 1 closed: nothing may take its place.
  RunOptions options;
  options.cwd = dir_.path();
  r = testing_support::RunToolUnder(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", testing_support::ToolPath(), "-i", missing,
       "-o", "-"},
      options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripTimestamps(r.err), "standard output is closed\n");
  EXPECT_EQ(testing_support::DirEntries(dir_.path()), std::vector<std::string>{});
}

// URL inputs point at a loopback port where nothing listens, so loading
// fails at once; only the derivation of the base URL and the redaction of a
// password are looked at.
TEST_F(CliTest, BaseURLFromUrlInput) {
  // Refused at once: a TLS handshake with some other test's server that
  // took a merely free port would hold that server.
  testing_support::RefusingPort closed;
  const std::string host = "127.0.0.1:" + std::to_string(closed.port());
  const struct {
    std::string input;
    std::string base;
    std::string shownInput;
  } cases[] = {
      {"https://" + host + "/a/b/list.m3u8", "https://" + host + "/a/b/",
       "https://" + host + "/a/b/list.m3u8"},
      // The base is text up to the last "/", query or not (the URIs
      // themselves resolve against the URL, as RFC 3986 says).
      {"https://" + host + "/p/list.m3u8?t=a/b", "https://" + host + "/p/list.m3u8?t=a/",
       "https://" + host + "/p/list.m3u8?t=a/b"},
      {"http://user:secret@" + host + "/v/list.m3u8",
       "http://user:***@" + host + "/v/",
       "http://user:***@" + host + "/v/list.m3u8"},
  };
  for (const auto& c : cases) {
    ProcResult r = Tool({"-o", "out.ts", "-i", c.input, "-retry", "0"});
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(StripTimestamps(r.out), Progress(c.base, c.shownInput))
        << c.input;
    std::string err = StripTimestamps(r.err);
    EXPECT_EQ(err.rfind("decode m3u8 file failed: ", 0), 0u)
        << c.input << ": " << err;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  }
}

}  // namespace
