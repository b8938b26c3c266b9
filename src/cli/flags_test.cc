/*
 * Checks the option parser at three levels: integer literals alone, whole command lines, and the
 * printed listing. The literal tests call ParseIntLiteral directly. The fixture's tests run the
 * tool's real option set through ParseArgs, which binds it to s_, and read the results back as
 * text through Value, so that one table can cover options of different types. The last tests build
 * small FlagSets of their own for repeatable options, checks and defaults. Expected error lines
 * and listings are compared in full, so a change of wording in the parser or the option set has to
 * be made here too.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "cli/run.h"

namespace hlsfetch {
namespace {

// The limits are named because the smallest one cannot be written as a single literal: in C++ the
// minus is applied after 9223372036854775808, which no int64_t holds.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Covers every base and prefix, each sign, and the places where an underscore may stand. The row
// of zeros ending in 1 shows that length alone does not make a value out of range: n stays 0 until
// the last digit. The two hex rows at the end of the range show that the negative side reaches one
// further than the positive.
TEST(FlagsTest, ParseIntLiteralAccepts) {
  static const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"+7", 7},
      {"42", 42},
      {"-42", -42},
      {"0x10", 16},
      {"0X1f", 31},
      {"0xFF", 255},
      {"-0x10", -16},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"0x_ff", 255},
      {"0b_1_0", 2},
      {"0_7", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0000000000000000000000000001", 1},
  };
  for (const auto& c : cases) {
    auto got = ParseIntLiteral(c.text);
    // Has to be fatal, because the next line dereferences got, which is undefined when it holds an
    // error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Separates the two kinds of refusal. "0_x10" has no prefix, as its second character is '_', so it
// is read as octal and fails at the x. The long run of nines ending in x is a parse error although
// its digits alone would be out of range. 18446744073709551616 is 2^64, which would wrap to 0 in
// 64 bits, so it shows that overflow is caught before it happens. 0x8000000000000000 is 2^63,
// which is accepted only with a minus.
TEST(FlagsTest, ParseIntLiteralRejects) {
  static const struct {
    const char* text;
    // Points at the shared error value itself, which Is looks for in the result.
    const Error* want;
  } cases[] = {
      {"", &ErrParse},
      {"+", &ErrParse},
      {"-", &ErrParse},
      {"abc", &ErrParse},
      {"+-1", &ErrParse},
      {"--1", &ErrParse},
      {" 1", &ErrParse},
      {"1 ", &ErrParse},
      {"1.5", &ErrParse},
      {"1e3", &ErrParse},
      {"1__000", &ErrParse},
      {"_1", &ErrParse},
      {"1_", &ErrParse},
      {"-_1", &ErrParse},
      {"0x", &ErrParse},
      {"0x_", &ErrParse},
      {"0x1_", &ErrParse},
      {"0x__1", &ErrParse},
      {"0x1g", &ErrParse},
      {"08", &ErrParse},
      {"0o8", &ErrParse},
      {"0b2", &ErrParse},
      {"0_x10", &ErrParse},
      {"99999999999999999999x", &ErrParse},
      {"9223372036854775808", &ErrRange},
      {"-9223372036854775809", &ErrRange},
      {"0x8000000000000000", &ErrRange},
      {"18446744073709551616", &ErrRange},
      {"99999999999999999999999", &ErrRange},
      {"-0b1111111111111111111111111111111111111111111111111111111111111111",
       &ErrRange},
  };
  for (const auto& c : cases) {
    auto got = ParseIntLiteral(c.text);
    // The streamed *got is evaluated only when the assertion fails, which is just when a value is
    // there to show.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_TRUE(got.error().Is(*c.want))
        << c.text << ": " << got.error().message();
  }
}

// The parser is exercised through the tool's own option set, bound to a
// Settings value; each case starts from the defaults.
class FlagsParseTest : public ::testing::Test {
 protected:
  // Parses into s_, which starts from the defaults each time.
  Error ParseArgs(const std::vector<std::string>& args) {
    // A new FlagSet for each call makes registration write the defaults into s_ again, so no table
    // row sees values from the row before. The set and its Args() are gone on return, so the tests
    // tell where the options ended by which variables kept their defaults.
    FlagSet flags("hlsfetch");
    RegisterOptions(flags, s_);
    return flags.Parse(args);
  }

  // The current value of an option as text.
  std::string Value(const std::string& name) const {
    // Covers the options the tables ask about, not the whole set; a new name in a table needs a
    // line here.
    if (name == "i") return s_.input;
    if (name == "o") return s_.output;
    if (name == "t") return s_.tmpDir;
    // Numbers are shown in decimal whatever base they were given in, so a row that passes 0x10
    // expects "16".
    if (name == "thread") return std::to_string(s_.thread);
    if (name == "UA") return s_.userAgent;
    if (name == "baseurl") return s_.baseURL;
    if (name == "key") return s_.key;
    if (name == "raw") return s_.raw ? "true" : "false";
    if (name == "nomerge") return s_.noMerge ? "true" : "false";
    if (name == "retry") return std::to_string(s_.retry);
    if (name == "cookies") return s_.cookieFile;
    if (name == "variant") return s_.variant;
    if (name == "version") return s_.version ? "true" : "false";
    // -audio and -subs as written, then as read.
    if (name == "audio") return s_.audio + " " + Choice(s_.audioChoice);
    if (name == "subs") return s_.subs + " " + Choice(s_.subsChoice);
    if (name == "H") {
      // Brackets keep the boundaries visible: two headers cannot pass for one, and an empty one
      // would show as "[]".
      std::string all;
      for (const auto& h : s_.headers) all += "[" + h + "]";
      return all;
    }
    // Records a failure without leaving the function; the fatal ASSERT macros return no value and
    // so do not compile in a function that returns a string.
    ADD_FAILURE() << "no option " << name;
    return "";
  }

  // Shows how the text was understood next to the text itself. "02" comes out as "02 (number 2)",
  // which tells a listing number from a language or name spelled the same way.
  static std::string Choice(const RenditionChoice& c) {
    switch (c.kind) {
      case RenditionChoice::Kind::kDefault: return "(default)";
      case RenditionChoice::Kind::kAll: return "(all)";
      case RenditionChoice::Kind::kNumber: return "(number " + std::to_string(c.number) + ")";
      case RenditionChoice::Kind::kText: return "(text " + c.text + ")";
    }
    // Reached only if kind holds none of the values listed above.
    return "";
  }

  // GoogleTest builds a new fixture object for each test, so this is never carried from one test
  // to another.
  Settings s_;
};

// Used in failure messages. The brackets make an empty argument visible: "-o" followed by "" is
// shown as "[-o][]".
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

TEST_F(FlagsParseTest, SetsValues) {
  using Values = std::vector<std::pair<std::string, std::string>>;
  // Each row lists only the options it is about; the rest go unchecked. Rows that end the options
  // early name a later option and expect its default: in "list.m3u8 -o out.ts" the output must
  // stay empty. A row that repeats an option expects the last value, apart from -H, which collects
  // them. "-thread -5" expects -5, because a value is taken even when it begins with a dash and
  // the parser sets no lower bound.
  static const struct {
    std::vector<std::string> args;
    Values want;
  } cases[] = {
      {{},
       {{"i", ""},
        {"o", ""},
        {"thread", "1"},
        {"retry", "3"},
        {"raw", "false"},
        {"nomerge", "false"},
        {"UA", kDefaultUA}}},
      {{"-o", "out.ts", "-i", "in.m3u8", "-t", "tmp"},
       {{"o", "out.ts"}, {"i", "in.m3u8"}, {"t", "tmp"}}},
      {{"--o", "out.ts", "--thread=4"}, {{"o", "out.ts"}, {"thread", "4"}}},
      {{"-o=out.ts"}, {{"o", "out.ts"}}},
      {{"--o=a=b"}, {{"o", "a=b"}}},
      {{"-o", "x", "-o="}, {{"o", ""}}},
      {{"-o", "x", "-o", ""}, {{"o", ""}}},
      {{"-thread", "2", "-thread", "5"}, {{"thread", "5"}}},
      {{"-thread", "0x10"}, {{"thread", "16"}}},
      {{"-thread", "010"}, {{"thread", "8"}}},
      {{"-retry=0b101"}, {{"retry", "5"}}},
      {{"-retry", "0o17"}, {{"retry", "15"}}},
      {{"-retry", "1_000"}, {{"retry", "1000"}}},
      {{"-thread", "-5"}, {{"thread", "-5"}}},
      {{"-thread", "-9223372036854775808"},
       {{"thread", "-9223372036854775808"}}},
      {{"-UA", "agent/1"}, {{"UA", "agent/1"}}},
      // -H repeats and keeps each value as given.
      {{"-H", "Referer: https://site/", "-H=X-A:", "--H", "Cookie: a=1; b=2"},
       {{"H", "[Referer: https://site/][X-A:][Cookie: a=1; b=2]"}}},
      {{"-variant", "best", "-variant=2"}, {{"variant", "2"}}},
      // Read once, as the command line is: the last one counts.
      {{}, {{"audio", " (default)"}, {"subs", " (default)"}}},
      {{"-audio", "pt-BR", "-subs", "all"}, {{"audio", "pt-BR (text pt-BR)"}, {"subs", "all (all)"}}},
      {{"-audio", "fr", "-audio", "02", "-subs", "en", "-subs", ""},
       {{"audio", "02 (number 2)"}, {"subs", " (default)"}}},
      {{"-variant", "worst", "-cookies", "c.txt", "-version"},
       {{"variant", "worst"}, {"cookies", "c.txt"}, {"version", "true"}}},
      {{"-baseurl", "http://h/x", "-key", "00ff"},
       {{"baseurl", "http://h/x"}, {"key", "00ff"}}},
      // Text options take the next argument whatever it looks like.
      {{"-o", "-raw"}, {{"o", "-raw"}, {"raw", "false"}}},
      {{"-i", "--"}, {{"i", "--"}}},
      // Booleans never take the next argument: "false" ends the options.
      {{"-raw", "false", "-o", "out.ts"}, {{"raw", "true"}, {"o", ""}}},
      {{"-raw=false"}, {{"raw", "false"}}},
      {{"-nomerge", "-raw"}, {{"nomerge", "true"}, {"raw", "true"}}},
      {{"-raw", "-raw=0"}, {{"raw", "false"}}},
      // The first non-option ends the options.
      {{"list.m3u8", "-o", "out.ts"}, {{"o", ""}}},
      {{"-o", "x", "list.m3u8", "-i", "y"}, {{"o", "x"}, {"i", ""}}},
      {{"-", "-o", "x"}, {{"o", ""}}},
      {{"", "-o", "x"}, {{"o", ""}}},
      // "--" is consumed and ends the options.
      {{"--", "-o", "x"}, {{"o", ""}}},
      {{"-o", "x", "--", "-i", "y"}, {{"o", "x"}, {"i", ""}}},
  };
  for (const auto& c : cases) {
    Error err = ParseArgs(c.args);
    // An Error tests true when it holds a failure, so false means the parse succeeded. The check
    // is not fatal, and the remaining rows still run.
    EXPECT_FALSE(err) << Join(c.args) << ": " << err.message();
    for (const auto& [name, want] : c.want) {
      EXPECT_EQ(Value(name), want) << Join(c.args) << " -" << name;
    }
  }
}

// The two loops cover the twelve spellings a boolean takes, the first with one dash and the second
// with two. The value has to be joined with '=', since a boolean leaves a separate argument alone.
TEST_F(FlagsParseTest, BooleanValues) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    s_.raw = false;
    EXPECT_FALSE(ParseArgs({std::string("-raw=") + v})) << v;
    EXPECT_TRUE(s_.raw) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseArgs({std::string("--nomerge=") + v})) << v;
    EXPECT_FALSE(s_.noMerge) << v;
  }
}

// Compares the whole line a user would see. "-ua" and "-O" are undefined because names are matched
// by case. "--thread" is reported as "-thread", since the line is built from the name without its
// dashes. "-thread=" has a value, though an empty one, so it fails as a number, while "-i" at the
// end has none and needs an argument. In "-x -h" the unknown option comes first and stops the
// parse before help is seen.
TEST_F(FlagsParseTest, Errors) {
  static const struct {
    std::vector<std::string> args;
    // Values appear quoted and escaped, so the header with a line break in it still gives a
    // message of one line.
    const char* want;
  } cases[] = {
      {{"-x", "1"}, "flag provided but not defined: -x"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-ua"}, "flag provided but not defined: -ua"},
      {{"-O", "out.ts"}, "flag provided but not defined: -O"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},
      {{"---o"}, "bad flag syntax: ---o"},
      {{"-=o"}, "bad flag syntax: -=o"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-o", "x", "---"}, "bad flag syntax: ---"},
      {{"-i"}, "flag needs an argument: -i"},
      {{"-o", "x", "--thread"}, "flag needs an argument: -thread"},
      {{"-thread", "abc"},
       "invalid value \"abc\" for flag -thread: parse error"},
      {{"-thread="}, "invalid value \"\" for flag -thread: parse error"},
      {{"-retry", "1__0"},
       "invalid value \"1__0\" for flag -retry: parse error"},
      {{"-thread", "a\"b\\"},
       "invalid value \"a\\\"b\\\\\" for flag -thread: parse error"},
      {{"-thread", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -thread: value out of "
       "range"},
      {{"--retry=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -retry: value out of "
       "range"},
      {{"-raw=yes"}, "invalid boolean value \"yes\" for -raw: parse error"},
      {{"-nomerge="}, "invalid boolean value \"\" for -nomerge: parse error"},
      // Header fields are checked before anything could send them.
      {{"-H", "X-A"}, "invalid value \"X-A\" for flag -H: want \"Name: value\""},
      {{"-H", "X A: b"}, "invalid value \"X A: b\" for flag -H: invalid header name \"X A\""},
      {{"-H", ": b"}, "invalid value \": b\" for flag -H: invalid header name \"\""},
      {{"-H", "X-A: b\r\nEvil: 1"},
       "invalid value \"X-A: b\\r\\nEvil: 1\" for flag -H: control byte in header value"},
      {{"-H", "X-A: b\x7f"},
       "invalid value \"X-A: b\\x7f\" for flag -H: control byte in header value"},
      {{"-variant", "0"},
       "invalid value \"0\" for flag -variant: want best, worst, a variant number from 1, or a "
       "height (720p), a size (1280x720), a bound (720p-) or a codec (h264, hevc, av1, vp9) "
       "joined by commas"},
      {{"-variant=top"},
       "invalid value \"top\" for flag -variant: want best, worst, a variant number from 1, or "
       "a height (720p), a size (1280x720), a bound (720p-) or a codec (h264, hevc, av1, vp9) "
       "joined by commas"},
  };
  for (const auto& c : cases) {
    Error err = ParseArgs(c.args);
    EXPECT_EQ(err.message(), c.want) << Join(c.args);
    // FailureText leaves out the message for ErrHelp, so a real error matching it would print the
    // listing without saying what went wrong.
    EXPECT_FALSE(err.Is(ErrHelp)) << Join(c.args);
  }
}

// Traces one parse that fails in the middle: "-o x" is stored, "abc" is refused before it reaches
// thread, which keeps its default of 1, and "-i y" is never read.
TEST_F(FlagsParseTest, ValuesBeforeAFailureStay) {
  EXPECT_TRUE(ParseArgs({"-o", "x", "-thread", "abc", "-i", "y"}));
  EXPECT_EQ(s_.output, "x");
  EXPECT_EQ(s_.thread, 1);
  EXPECT_EQ(s_.input, "");
}

// Help is recognised wherever it is reached, after other options as in "-o x -h", and it returns
// at once, so the undefined -x behind "-h" is not reported. A value joined to it changes nothing,
// even "false".
TEST_F(FlagsParseTest, Help) {
  static const std::vector<std::string> cases[] = {
      {"-h"},      {"-help"},    {"--help"},        {"--h"},
      {"-help=1"}, {"-h=false"}, {"-o", "x", "-h"}, {"-h", "-x"},
  };
  for (const auto& args : cases) {
    EXPECT_TRUE(ParseArgs(args).Is(ErrHelp)) << Join(args);
  }
}

// The ten original entries stay as they were, byte for byte; the newer
// ones sort in among them.
constexpr char kUsage[] =
    "Usage of prog:\n"
    "  -H header\n"
    "    \tSend header (\"Name: value\") with every request; repeatable\n"
    "  -UA string\n"
    "    \tSend User-Agent to server (default \"Mozilla/5.0 (Windows NT 10.0; "
    "Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/80.0.3987.163 Safari/537.36\")\n"
    "  -audio lang|name|N|all\n"
    "    \tJoin audio lang|name|N|all of the chosen variant (N: its number in the listing; "
    "default: the group's default)\n"
    "  -baseurl string\n"
    "    \tBase URL to reference (useful when m3u8 file is local file)\n"
    "  -buffer MiB\n"
    "    \tMemory in MiB for segments that finish ahead of their turn (beyond it they wait in "
    "the tmp directory) (default 8)\n"
    "  -cacert file\n"
    "    \tTrust the certificates of PEM file instead of the system's\n"
    "  -cookies file\n"
    "    \tSend the cookies of Netscape-format cookie file where they apply\n"
    "  -drop regex\n"
    "    \tLeave out the segments whose URI matches regex (ECMAScript)\n"
    "  -duration time\n"
    "    \tWith -live: end the recording once it holds time of media (seconds or "
    "[hh:]mm:ss)\n"
    "  -from edge|start|N|date\n"
    "    \tWith -live: start the recording at edge|start|N|date (the live edge, the "
    "oldest listed segment (default), N segments before the edge, or the segment a date "
    "such as 2027-01-04T20:00:00Z falls in)\n"
    "  -i file or URL\n"
    "    \tfile or URL to read\n"
    "  -json\n"
    "    \tWith -list: the listing as one JSON document; with a download: events as JSON lines "
    "on standard error instead of the log lines\n"
    "  -key string\n"
    "    \tDecryption key, overrides key declared in m3u8 (in 32-char hex "
    "form)\n"
    "  -list\n"
    "    \tList the playlist (a master's variants and renditions, a media playlist's kind, "
    "segments and duration) on standard output and exit\n"
    "  -live\n"
    "    \tRecord a live playlist until it ends or until SIGINT/SIGTERM, then merge\n"
    "  -noads\n"
    "    \tLeave out the segments the playlist marks as ad breaks (cue and SCTE-35 "
    "date-range tags, interstitials)\n"
    "  -nomerge\n"
    "    \tDon't attempt to merge segments (segments stay in the tmp "
    "directory)\n"
    "  -o file\n"
    "    \tWrite to file\n"
    "  -q\n"
    "    \tQuiet: only warnings, errors and one closing \"done:\" line\n"
    "  -range START-END\n"
    "    \tTake only the part START-END of the playlist: seconds or [hh:]mm:ss[.fff] "
    "from its start, or dates with a zone (2027-01-04T20:00:00Z) by its "
    "EXT-X-PROGRAM-DATE-TIME; either end may be left out\n"
    "  -rate rate\n"
    "    \tReceive at most rate bytes per second over the whole run (K: 1024, M: 1024*1024; "
    "default: no cap)\n"
    "  -raw\n"
    "    \tDon't attempt to decrypt. Usually you should also turn on nomerge\n"
    "  -resume\n"
    "    \tKeep the segments an interrupted run of the same stream stored in the tmp "
    "directory\n"
    "  -retry num\n"
    "    \tretry num times after failure (default 3)\n"
    "  -separate\n"
    "    \tKeep a separate audio rendition in a file of its own instead of joining it with "
    "the video\n"
    "  -split\n"
    "    \tWrite one file per discontinuity stretch (name.1.ext, name.2.ext, ...), each with its "
    "own timeline from 0\n"
    "  -stall seconds\n"
    "    \tFail a request that receives nothing for seconds (default 60; fractions allowed)\n"
    "  -subs lang|name|N|all\n"
    "    \tAdd subtitles lang|name|N|all of the chosen variant (tracks of a .mkv output, else "
    ".vtt files beside it)\n"
    "  -t string\n"
    "    \tTemp directory to store downloaded parts\n"
    "  -thread int\n"
    "    \tConcurrent downloading threads. Suggestion: <= 32 (no hard limit "
    "imposed) (default 1)\n"
    "  -until date\n"
    "    \tWith -live: end the recording at wall-clock date (2027-01-04T20:30:00Z)\n"
    "  -variant best|worst|N|what\n"
    "    \tDownload variant best|worst|N|what of a master playlist (N: its number in the "
    "listing; what: 720p, 1280x720, 720p- (at most), h264|hevc|av1|vp9, joined by commas)\n"
    "  -version\n"
    "    \tPrint the versions of hlsfetch, libcurl, OpenSSL and libavformat and exit\n";

TEST_F(FlagsParseTest, UsageListing) {
  // A Settings of its own is enough here, since registering alone fills the table that Usage reads
  // and nothing is parsed.
  Settings settings;
  FlagSet flags("prog");
  RegisterOptions(flags, settings);
  // Any option added, renamed or reworded in RegisterOptions has to be entered in kUsage at its
  // sorted place. Capitals sort before small letters, so -H and -UA lead the list.
  EXPECT_EQ(flags.Usage(), kUsage);
  EXPECT_EQ(flags.FailureText(ErrHelp), kUsage);
  // Any other error puts its line first, then the same listing.
  EXPECT_EQ(flags.FailureText(Error::New("bad flag syntax: ---o")),
            std::string("bad flag syntax: ---o\n") + kUsage);
}

// A repeatable option collects every occurrence in order; a check refuses
// a value the way a bad integer is refused, and stops the parse there.
TEST(FlagsTest, StringListAndChecks) {
  // Starts with an entry so that the check below can show registration emptying the list.
  std::vector<std::string> list = {"left over"};
  std::string one;
  FlagSet flags("p");
  // A default-made Error means the value is accepted.
  auto noSpace = [](std::string_view v) {
    return v.find(' ') == std::string_view::npos ? Error() : Error::New("no spaces");
  };
  flags.StringList(&list, "L", "add `item`", noSpace);
  flags.String(&one, "s", "", "text", noSpace);
  EXPECT_TRUE(list.empty());

  // The empty string after -L is taken as its value. Standing where an option is expected, the
  // same string would end the options.
  std::vector<std::string> args = {"-L", "a", "--L=b", "-s", "x", "-L", "", "-s=y"};
  EXPECT_FALSE(flags.Parse(args));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", ""}));
  // A plain text option is overwritten each time, so "y" replaces "x".
  EXPECT_EQ(one, "y");

  static const struct {
    std::vector<std::string> args;
    // The value "a\tb c" is refused for its space, not its tab; the tab shows that the message
    // escapes what it quotes.
    const char* want;
  } failures[] = {
      {{"-L", "a b"}, "invalid value \"a b\" for flag -L: no spaces"},
      {{"-s=a\tb c"}, "invalid value \"a\\tb c\" for flag -s: no spaces"},
      {{"-L"}, "flag needs an argument: -L"},
  };
  for (const auto& c : failures) {
    // Registration empties the list but Parse only appends, and this set is parsed again for each
    // row, so the entries from earlier have to be removed here.
    list.clear();
    Error err = flags.Parse(c.args);
    EXPECT_EQ(err.message(), c.want) << c.args[0];
    // The check runs before the append, so a refused item never enters the list.
    EXPECT_TRUE(list.empty()) << c.args[0];
  }
  EXPECT_EQ(flags.Usage(),
            "Usage of p:\n"
            "  -L item\n    \tadd item\n"
            "  -s string\n    \ttext\n");

  // No check is passed and no name is quoted, so every value would be accepted and the listing
  // falls back to "value".
  FlagSet unnamed("p");
  unnamed.StringList(&list, "x", "repeatable");
  EXPECT_EQ(unnamed.Usage(), "Usage of p:\n  -x value\n    \trepeatable\n");
}

TEST(FlagsTest, UsageDefaultsOfOtherKinds) {
  std::string s;
  int64_t n = 0;
  bool b = false;
  // Starts as the opposite of its default, so that finding it true before any Parse proves
  // registration wrote it.
  bool on = false;
  FlagSet flags("p");
  // The second quoted word keeps its back quotes, because only the first pair names the argument.
  flags.String(&s, "s", "a\"b", "text with `two` `quotes`");
  // A default of 0, like false or empty text, is left out of the listing.
  flags.Int64(&n, "n", 0, "zero");
  flags.Bool(&b, "b", false, "off");
  flags.Bool(&on, "on", true, "on by `default`");
  EXPECT_TRUE(on);
  // The order is by name, not by registration: s was added first and comes last. Text defaults are
  // shown quoted and escaped, while true is shown bare.
  EXPECT_EQ(flags.Usage(),
            "Usage of p:\n"
            "  -b\n    \toff\n"
            "  -n int\n    \tzero\n"
            "  -on default\n    \ton by default (default true)\n"
            "  -s two\n    \ttext with two `quotes` (default \"a\\\"b\")\n");
}

}  // namespace
}  // namespace hlsfetch
