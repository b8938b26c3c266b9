/*
 * Holds the names of a run's files to fixed tables, without making a file. One table sends kinds
 * and ids through TempFileName and back through ParseFileName, so that writer and reader agree on
 * the same text. Another gives names straight to ParseFileName, to pin what it accepts, what it
 * refuses and what it leaves unchanged. The last compares the functions that only build names with
 * literal strings.
 */
#include "store/filename.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace hlsfetch {
namespace {

// Every temporary file's name is found again as what it was made for: a
// resume and the output check read the names that the writers made.
TEST(FileNameTest, TempFileRoundTrip) {
  // The segment rows pin the signed reading: 2^63 prints as -9223372036854775808 and the largest
  // id as -1. The same largest id stays unsigned for a map, 18446744073709551615, so the kind as
  // well as the id decides the digits.
  static const struct {
    JobKind kind;
    uint64_t id;
    const char* name;
    FileType type;
  } cases[] = {
      {JobKind::kSegment, 0, "0.tmp", FileType::kSegment},
      {JobKind::kSegment, 1052, "1052.tmp", FileType::kSegment},
      {JobKind::kSegment, uint64_t{1} << 63, "-9223372036854775808.tmp", FileType::kSegment},
      {JobKind::kSegment, UINT64_MAX, "-1.tmp", FileType::kSegment},
      {JobKind::kMap, 0, "map-0.tmp", FileType::kMap},
      {JobKind::kMap, 12, "map-12.tmp", FileType::kMap},
      {JobKind::kMap, UINT64_MAX, "map-18446744073709551615.tmp", FileType::kMap},
  };
  for (const auto& c : cases) {
    const std::string name = TempFileName(c.kind, c.id);
    EXPECT_EQ(name, c.name);
    uint64_t number = 0;
    FileType type{};
    // Stops the test on a refusal, since the two results compared below mean something only when
    // the name was recognised.
    ASSERT_TRUE(ParseFileName(name, &number, &type)) << name;
    EXPECT_EQ(type, c.type) << name;
    EXPECT_EQ(number, c.id) << name;
  }
}

// The names the directory holds: the fixed ones, the digits no writer
// makes but that still name a kind, and the names that are no run's.
TEST(FileNameTest, ParseFileName) {
  // The wrapping rows count modulo 2^64: 18446744073709551616 is 2^64 and leaves 0, and minus
  // 18446744073709551615 comes to 1. A map's digits take no sign, so "map--1.tmp" is refused
  // although "-1.tmp" is a segment.
  static const struct {
    std::string name;
    bool ours;
    FileType type;
    uint64_t number;  // for a segment or a map
  } cases[] = {
      {kLockName, true, FileType::kLock, 0},
      {kJournalFileName, true, FileType::kJournal, 0},
      {JournalNewPath(kJournalFileName), true, FileType::kJournalNew, 0},
      {"007.tmp", true, FileType::kSegment, 7},
      {"-0.tmp", true, FileType::kSegment, 0},
      {"map-007.tmp", true, FileType::kMap, 7},
      {"18446744073709551616.tmp", true, FileType::kSegment, 0},  // 2^64 wraps
      {"-18446744073709551615.tmp", true, FileType::kSegment, 1},
      {"map-.tmp", false, FileType::kMap, 0},
      {"map--1.tmp", false, FileType::kMap, 0},
      {"-.tmp", false, FileType::kSegment, 0},
      {"--1.tmp", false, FileType::kSegment, 0},
      {".tmp", false, FileType::kSegment, 0},
      {"x5.tmp", false, FileType::kSegment, 0},
      {"5.ts", false, FileType::kSegment, 0},
      {"5.tmp.part", false, FileType::kSegment, 0},
      {"5.TMP", false, FileType::kSegment, 0},
      {"+5.tmp", false, FileType::kSegment, 0},
      {"joined.ts", false, FileType::kSegment, 0},
      {".hlsfetch.journal.new.new", false, FileType::kSegment, 0},
      {".hlsfetch.lock.part", false, FileType::kSegment, 0},
  };
  for (const auto& c : cases) {
    // No row has the number 99, so finding it afterwards shows that a lock's or a journal's name
    // left the number alone.
    uint64_t number = 99;
    FileType type = FileType::kJournalNew;
    ASSERT_EQ(ParseFileName(c.name, &number, &type), c.ours) << c.name;
    // For a refused name only the returned false is checked; the type and number in its row are
    // fillers.
    if (!c.ours) continue;
    EXPECT_EQ(type, c.type) << c.name;
    const bool numbered = c.type == FileType::kSegment || c.type == FileType::kMap;
    EXPECT_EQ(number, numbered ? c.number : 99) << c.name;
  }
}

// The names a run gives the files beside its output and the renditions'
// directories and stored files below -t.
TEST(FileNameTest, MadeNames) {
  // A dot in a directory's name ("my.dir/show") or at the front of a file name (".show") starts no
  // extension, and in "a.b.ts" only the last one does. For RunDirName, 60 letters are cut to 48,
  // "/.." leaves nothing between the prefix and the hash, and the two paths ending in show.mp4
  // differ only in their digits.
  static const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {PartPath("show.ts"), "show.ts.part"},
      {PartPath("tmp/audio/joined.ts"), "tmp/audio/joined.ts.part"},
      {PartName("tmp/audio/joined.ts"), "joined.ts.part"},
      {PartName("show.ts"), "show.ts.part"},
      {RemuxPartPath("dir/show.mkv"), "dir/show.mkv.remux.part"},
      {AudioOutputPath("show.ts", ".ts"), "show.audio.ts"},
      {AudioOutputPath("show.mp4", ".mp4"), "show.audio.mp4"},
      {AudioOutputPath("dir/show.mkv", ".aac"), "dir/show.audio.aac"},
      {AudioOutputPath("show", ".ts"), "show.audio.ts"},
      {AudioOutputPath("my.dir/show", ".ts"), "my.dir/show.audio.ts"},
      {AudioOutputPath("dir/.show", ".ts"), "dir/.show.audio.ts"},
      {AudioOutputPath("a.b.ts", ".ts"), "a.b.audio.ts"},
      {AudioOutputPath("show.mp4", ".fr.aac"), "show.audio.fr.aac"},
      {StretchPath("show.mp4", 2), "show.2.mp4"},
      {StretchPath("my.dir/show", 1), "my.dir/show.1"},
      {StretchPath("dir/.show", 3), "dir/.show.3"},
      {SubtitlesPath("show.mp4", "en"), "show.en.vtt"},
      {SubtitlesPath("my.dir/show", "fr-2"), "my.dir/show.fr-2.vtt"},
      {SubtitlesPath("dir/.show", "en"), "dir/.show.en.vtt"},
      {RenditionDirName(RenditionKind::kAudio, 0), "audio"},
      {RenditionDirName(RenditionKind::kAudio, 1), "audio2"},
      {RenditionDirName(RenditionKind::kSubtitles, 0), "subs"},
      {RenditionDirName(RenditionKind::kSubtitles, 2), "subs3"},
      {JoinedName(".ts"), "joined.ts"},
      {JoinedName(".vtt"), "joined.vtt"},
      // The output's name, made safe, then a hash of its whole path.
      {RunDirName("/home/me/show.mp4"), ".hlsfetch-show.mp4-8f2af9dd"},
      {RunDirName("/srv/show.mp4"), ".hlsfetch-show.mp4-4371e568"},
      {RunDirName("/home/me/..hidden show\x1b.ts"), ".hlsfetch-hidden_show_.ts-7d111c12"},
      {RunDirName("/home/me/" + std::string(60, 'x')),
       ".hlsfetch-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx-83abc5fd"},
      {RunDirName("/.."), ".hlsfetch-3c35c55a"},
      {RunDirName("-"), ".hlsfetch-stdout"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace hlsfetch
