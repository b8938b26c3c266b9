#include "store/journal.h"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::WriteFile;

class JournalTest : public testing_support::LogCaptureTest {};

const std::string kHead = "hlsfetch journal 1\nstream 0123456789abcdef http://h/a.m3u8\n";

// What is read back of a journal's text: whole lines only (a crash tears
// the last one, which is ignored), anything else damaged.
TEST(ParseJournalTest, Texts) {
  const StoredFile s0{JobKind::kSegment, 0, 100}, s1{JobKind::kSegment, 1, 2000};
  const StoredFile m0{JobKind::kMap, 0, 720};
  const StoredFile big{JobKind::kSegment, 18446744073709551615ULL, 5};
  static const struct {
    const char* name;
    std::string text;
    std::string error;  // "" = parses
    std::vector<StoredFile> files;
  } cases[] = {
      {"header only", kHead, "", {}},
      {"files", kHead + "seg 0 100\nmap 0 720\nseg 1 2000\n", "", {s0, m0, s1}},
      {"torn last line", kHead + "seg 0 100\nseg 1 20", "", {s0}},
      {"torn right after its kind", kHead + "seg 0 100\nse", "", {s0}},
      {"largest id", kHead + "seg 18446744073709551615 5\n", "", {big}},
      {"later line kept too", kHead + "seg 0 100\nseg 0 100\n", "", {s0, s0}},
      {"empty", "", "no header", {}},
      {"torn header", "hlsfetch journal 1\nstream 01", "no header", {}},
      {"other version", "hlsfetch journal 2\nstream x\n", "no header", {}},
      {"no stream line", "hlsfetch journal 1\nseg 0 100\n", "line 2: no stream", {}},
      {"garbage in the middle", kHead + "seg 0 100\n\x01\x02zz\nseg 1 2000\n",
       "line 4: not a file's line", {}},
      {"empty line", kHead + "\n", "line 3: not a file's line", {}},
      {"bad id", kHead + "seg x 100\n", "line 3: bad number", {}},
      {"negative size", kHead + "seg 1 -100\n", "line 3: bad size", {}},
      {"trailing text", kHead + "seg 1 100 extra\n", "line 3: bad size", {}},
      {"id too large", kHead + "seg 18446744073709551616 5\n", "line 3: bad number", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseJournal(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->stream, "0123456789abcdef http://h/a.m3u8") << c.name;
    EXPECT_EQ(got->files, c.files) << c.name;
  }
}

// The part file's line: its check proves which bytes it describes; an
// older journal's line has none, which reads as a part that nothing
// proves.
TEST(ParseJournalTest, PartLines) {
  const PartState checked{5, 1200, 2, 4, 0x0123456789abcdefULL};
  const PartState unchecked{5, 1200, -1, 4, std::nullopt};
  static const struct {
    const char* name;
    std::string line;
    std::string error;  // "" = parses
    std::optional<PartState> part;
  } cases[] = {
      {"with its check", "part 5 1200 2 4 0123456789abcdef\n", "", checked},
      {"an older journal's", "part 5 1200 - 4\n", "", unchecked},
      {"the last one counts", "part 1 10 - 1 00000000000000ff\npart 5 1200 2 4 0123456789abcdef\n",
       "", checked},
      {"short check", "part 5 1200 2 4 0123\n", "line 3: bad check", std::nullopt},
      {"not hex", "part 5 1200 2 4 0123456789abcdeg\n", "line 3: bad check", std::nullopt},
      {"two spaces", "part 5 1200 2 4  123456789abcdef\n", "line 3: bad check", std::nullopt},
      {"trailing text", "part 5 1200 2 4 0123456789abcdef x\n", "line 3: bad check",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseJournal(kHead + c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->part, c.part) << c.name;
  }
}

// A journal started over an old one replaces it whole, lists what it
// keeps, takes lines from several threads, reads back as written, and
// goes when removed.
TEST_F(JournalTest, StartAddReadRemove) {
  WorkDir dir(dir_.path());
  const std::string path = dir_.Join(".hlsfetch.journal");
  WriteFile(path, "an old journal, damaged\n");
  const std::vector<StoredFile> kept = {{JobKind::kSegment, 4, 10}, {JobKind::kMap, 0, 7}};
  const PartState part{3, 4096, 0, 3, 0xfedcba9876543210ULL};
  auto journal = Journal::Start(dir, "feed http://h/x.m3u8", kept, part);
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_FALSE(FileExists(path + ".new"));
  EXPECT_EQ((*journal)->segments(), 4u);
  EXPECT_EQ((*journal)->files(), 2u);

  std::vector<std::jthread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 50; ++i) (*journal)->Add({JobKind::kSegment, 100 * t + i, i});
    });
  }
  threads.clear();
  EXPECT_EQ((*journal)->segments(), 204u);

  // Lines are gathered: Flush writes them all.
  (*journal)->Flush();
  auto read = ReadJournal(dir);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->stream, "feed http://h/x.m3u8");
  ASSERT_EQ(read->files.size(), 202u);
  EXPECT_EQ(read->files[0], kept[0]);
  EXPECT_EQ(read->files[1], kept[1]);
  EXPECT_EQ(read->part, part);
  (*journal)->Remove();
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(ReadJournal(dir).error().Is(ErrNoJournal));
  EXPECT_TRUE(ReadJournal(WorkDir(dir_.Join("missing"))).error().Is(ErrNoJournal));

  // A journal that goes (the run ends) writes what it gathered.
  auto again = Journal::Start(dir, "feed http://h/x.m3u8", {});
  ASSERT_TRUE(again) << again.error().message();
  (*again)->Add({JobKind::kSegment, 9, 3});
  again->reset();
  read = ReadJournal(dir);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->files, (std::vector<StoredFile>{{JobKind::kSegment, 9, 3}}));
}

// Links planted in a shared directory are neither written through nor
// read: a journal is a regular file of the run's own.
TEST_F(JournalTest, LinksAreRefused) {
  const std::string target = dir_.Join("target");
  WriteFile(target, kHead);
  const std::string path = dir_.Join(".hlsfetch.journal");
  WorkDir dir(dir_.path());
  std::error_code ec;
  std::filesystem::create_symlink(target, path + ".new", ec);
  // Windows gives links to administrators and developer mode only.
  if (ec) GTEST_SKIP() << "no symbolic link can be made here: " << ec.message();
  EXPECT_FALSE(Journal::Start(dir, "s", {}));
  EXPECT_EQ(ReadFile(target), kHead);

  std::filesystem::create_symlink(target, path);
  auto read = ReadJournal(dir);
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().Is(ErrNoJournal));
}

}  // namespace
}  // namespace hlsfetch
