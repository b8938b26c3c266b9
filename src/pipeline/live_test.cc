#include "pipeline/live.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hlsfetch {
namespace {

// 2027-01-04T20:00:00Z in milliseconds since the epoch.
constexpr int64_t kBase = 1799092800000;

struct Listed {
  const char* uri;
  int ms;  // its date: milliseconds after kBase
};

// A live playlist from media sequence `seq`, each segment of a second
// with a date of its own.
Playlist loadOf(uint64_t seq, const std::vector<Listed>& segments) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                     std::to_string(seq) + "\n";
  for (const Listed& s : segments) {
    char date[64];
    std::snprintf(date, sizeof date, "2027-01-04T20:00:%02d.%03dZ", s.ms / 1000, s.ms % 1000);
    text += std::string("#EXT-X-PROGRAM-DATE-TIME:") + date + "\n#EXTINF:1,\n" + s.uri + "\n";
  }
  auto pl = parsePlaylistText(text);
  EXPECT_TRUE(pl.has_value()) << pl.error().message();
  return pl.value_or(Playlist());
}

// With dates, a segment already taken is known by its date, whatever its
// number or name: a restart that reuses names takes only what is new,
// numbers that jump over no time are no gap, a stamp that moves a little
// is the same segment, and a gap is one in time too, with its span.
TEST(LiveCursorTest, DatesTellWhatIsNew) {
  const Playlist first = loadOf(10, {{"a.ts", 0}, {"b.ts", 1000}, {"c.ts", 2000}});
  static const struct {
    const char* what;
    uint64_t seq;
    std::vector<Listed> next;
    std::vector<std::string> fresh;
    bool restart;
    std::optional<std::pair<uint64_t, uint64_t>> gap;
    std::optional<std::pair<int64_t, int64_t>> gapDates;
  } cases[] = {
      {"restart reusing names", 0, {{"a.ts", 2000}, {"b.ts", 3000}, {"c.ts", 4000}},
       {"b.ts", "c.ts"}, true, std::nullopt, std::nullopt},
      {"renumbered", 100, {{"d.ts", 3000}, {"e.ts", 4000}}, {"d.ts", "e.ts"}, false,
       std::nullopt, std::nullopt},
      {"stamps moved", 11, {{"b.ts", 1200}, {"c.ts", 2200}, {"d.ts", 3000}}, {"d.ts"}, false,
       std::nullopt, std::nullopt},
      {"a gap", 15, {{"f.ts", 5000}, {"g.ts", 6000}}, {"f.ts", "g.ts"}, false,
       std::pair<uint64_t, uint64_t>(13, 14), std::pair<int64_t, int64_t>(kBase + 3000, kBase + 5000)},
      {"stale", 10, {{"a.ts", 0}, {"b.ts", 1000}, {"c.ts", 2000}}, {}, false, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LiveCursor cursor;
    ASSERT_EQ(cursor.Next(first).fresh.size(), 3u);
    const Playlist next = loadOf(c.seq, c.next);
    const LiveCursor::Take take = cursor.Next(next);
    std::vector<std::string> fresh;
    for (const SegmentEntry* s : take.fresh) fresh.push_back(s->uri);
    EXPECT_EQ(fresh, c.fresh);
    EXPECT_EQ(take.restart, c.restart);
    ASSERT_EQ(take.slidOut.size(), c.gap ? 1u : 0u);
    ASSERT_EQ(take.slidOutDates.size(), take.slidOut.size());
    if (c.gap) {
      EXPECT_EQ(take.slidOut[0], *c.gap);
      EXPECT_EQ(take.slidOutDates[0], c.gapDates);
    }
  }
}

}  // namespace
}  // namespace hlsfetch
