// Runs the built tool with command lines that end before any download: the
// option errors, the checks of the run sequence, the progress lines and the
// failure to load a playlist that is not there. Nothing leaves 127.0.0.1.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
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
       "invalid value \"-1\" for flag -variant: want best, worst or a variant number from 1"},
      {{"-retry", "-1"}, "invalid value \"-1\" for flag -retry: must be 0 or more"},
      {{"-retry=-0x2", "-i", "list.m3u8"},
       "invalid value \"-0x2\" for flag -retry: must be 0 or more"},
      // Every check of the command line comes before the run's own.
      {{}, "no playlist given: use -i URL or file"},
      {{"-o", "out.ts", "-thread", "0"}, "no playlist given: use -i URL or file"},
      // "false" ends the options: it and what follows are arguments, and
      // only one, the playlist, is taken.
      {{"-raw", "false", "-o", "out.ts"},
       "too many arguments: \"false\" \"-o\" \"out.ts\": one playlist at a time"},
      {{"list.m3u8", "-o", "out.ts"},
       "too many arguments: \"list.m3u8\" \"-o\" \"out.ts\": one playlist at a time"},
      {{"--", "-o", "out.ts"}, "too many arguments: \"-o\" \"out.ts\": one playlist at a time"},
      {{"-i", "a.m3u8", "b.m3u8"}, "playlist given twice: -i and \"b.m3u8\""},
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
      // A "/" in the query is not part of the path.
      {"https://" + host + "/p/list.m3u8?t=a/b", "https://" + host + "/p/",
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
