#include "store/output.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/stash.h"
#include "store/workdir.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::ReadFile;
using testing_support::SegmentBytes;
using testing_support::TempDir;

class InOrderWriterTest : public ::testing::Test {
 protected:
  // A stash of `text`, in memory unless `inFile`.
  Stash Store(JobKind kind, uint64_t id, const std::string& text, bool inFile = false) {
    job j;
    j.kind = kind;
    j.id = id;
    j.order = id;
    j.rank = id;
    std::vector<uint8_t> gather(64 << 10);
    StashSink sink(&budget_, dir_, j, std::nullopt, gather, inFile);
    EXPECT_FALSE(
        sink.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).err);
    auto stash = sink.Finish();
    EXPECT_TRUE(stash.has_value());
    EXPECT_EQ(stash->inFile(), inFile);
    return std::move(*stash);
  }

  TempDir tmp_;
  WorkDir dir_{tmp_.path()};
  StashBudget budget_{uint64_t{16} << 20};
};

// Small segments go out gathered, larger ones and those in files on their
// own, with their maps and around skipped places, in order, byte for byte,
// whatever order they came in.
TEST_F(InOrderWriterTest, GatheredAndSingleWritesKeepTheOrder) {
  struct Seg {
    size_t size;
    bool inFile = false;
    int64_t map = -1;
    bool skipped = false;
  };
  std::vector<Seg> segs;
  for (int i = 0; i < 300; ++i) segs.push_back({static_cast<size_t>(100 + i * 37 % 5000)});
  segs[7] = {200000};          // several chunks, on its own
  segs[8].inFile = true;       // copied from its file
  segs[20].skipped = true;     // a gap
  for (int i = 40; i < 60; ++i) segs[i].map = 1;
  for (int i = 60; i < 70; ++i) segs[i].map = 2;
  segs[65] = {70000, false, 2};  // one chunk and a bit
  const std::string output = tmp_.Join("out.ts");
  auto out = OutputFile::Open(output, std::nullopt);
  ASSERT_TRUE(out.has_value());
  InOrderWriter writer(*out, dir_, 0, -1);
  std::string want;
  for (size_t i = 0; i < segs.size(); ++i) writer.Plan(i, 1000 + i, segs[i].map);
  writer.StoredMap(1, Store(JobKind::kMap, 1, "MAP-ONE"));
  writer.StoredMap(2, Store(JobKind::kMap, 2, "MAP-TWO", true));
  int64_t lastMap = -1;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].skipped) continue;
    if (segs[i].map >= 0 && segs[i].map != lastMap) want += segs[i].map == 1 ? "MAP-ONE" : "MAP-TWO";
    lastMap = segs[i].map;
    want += SegmentBytes(i, segs[i].size);
  }
  // In reverse in batches of 25: most come before their turn.
  for (size_t b = 0; b < segs.size(); b += 25) {
    for (size_t k = std::min(b + 25, segs.size()); k-- > b;) {
      if (segs[k].skipped) {
        writer.Skip(k);
      } else {
        writer.StoredSegment(k, Store(JobKind::kSegment, 1000 + k, SegmentBytes(k, segs[k].size),
                                      segs[k].inFile));
      }
    }
    ASSERT_FALSE(writer.Drain());
    EXPECT_EQ(writer.next(), std::min(b + 25, segs.size()));
  }
  EXPECT_EQ(writer.segmentsWritten(), segs.size() - 1);
  EXPECT_EQ(writer.length(), want.size());
  ASSERT_FALSE(out->Commit());
  EXPECT_TRUE(ReadFile(output) == want);
}

// Where each segment begins in the stored file (its map before it
// included), for a join that reads it stretch by stretch: the marks agree
// with the bytes whether segments went out gathered or on their own, and
// a resumed part file keeps the marks of what it still holds.
TEST_F(InOrderWriterTest, MarksSayWhereEachSegmentBegins) {
  const std::string output = tmp_.Join("out.mp4");
  auto out = OutputFile::Open(output, std::nullopt);
  ASSERT_TRUE(out.has_value());
  auto marks = SegmentMapWriter::Open(dir_, "out.segments", std::nullopt);
  ASSERT_TRUE(marks.has_value());
  InOrderWriter writer(*out, dir_, 0, -1);
  writer.RecordMarks(&*marks);
  const size_t sizes[] = {100, 90000, 300, 400, 500};
  const int64_t maps[] = {1, 1, 2, 2, 1};
  const bool disc[] = {false, false, true, false, true};
  for (size_t i = 0; i < 5; ++i) writer.Plan(i, 70 + i, maps[i], disc[i]);
  writer.StoredMap(1, Store(JobKind::kMap, 1, "MAP-ONE"));
  writer.StoredMap(2, Store(JobKind::kMap, 2, "MAP-TWO!"));
  for (size_t i = 0; i < 5; ++i) {
    writer.StoredSegment(i, Store(JobKind::kSegment, 70 + i, SegmentBytes(i, sizes[i])));
  }
  ASSERT_FALSE(writer.Drain());
  ASSERT_FALSE(out->Commit());
  const std::string bytes = ReadFile(output);
  const std::vector<SegmentMark> got = ReadSegmentMap(dir_, "out.segments");
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].sequence, 70 + i);
    EXPECT_EQ(got[i].discontinuity, disc[i]);
    EXPECT_EQ(bytes.substr(got[i].body, sizes[i]), SegmentBytes(i, sizes[i]));
    const bool mapped = i == 0 || maps[i] != maps[i - 1];
    EXPECT_EQ(got[i].body - got[i].start, mapped ? (maps[i] == 1 ? 7u : 8u) : 0u);
  }
  EXPECT_EQ(StretchCount(got), 3u);  // the first, a new map, a discontinuity (and map)
  // A resume that keeps the first three segments' bytes keeps their marks.
  auto resumed = SegmentMapWriter::Open(dir_, "out.segments", got[3].start);
  ASSERT_TRUE(resumed.has_value());
  const std::vector<SegmentMark> kept = ReadSegmentMap(dir_, "out.segments");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].body, got[2].body);
  // A line cut short (a run that stopped mid-write) ends the list.
  EXPECT_EQ(ParseSegmentMarks("0 7 70 0\n107 107 71 1\n200 2").size(), 2u);
}

// A write that fails leaves every segment it held where it waited: a run
// that stops keeps them all in their files for -resume, none counted as
// written.
TEST_F(InOrderWriterTest, FailedGatheredWriteKeepsWhatWaited) {
  auto out = OutputFile::Open("/dev/full", std::nullopt);
  ASSERT_TRUE(out.has_value());
  InOrderWriter writer(*out, dir_, 0, -1);
  for (uint64_t i = 0; i < 10; ++i) {
    writer.Plan(i, 50 + i, -1);
    writer.StoredSegment(i, Store(JobKind::kSegment, 50 + i, SegmentBytes(i, 3000)));
  }
  Error err = writer.Drain();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.NoSpace()) << err.message();
  EXPECT_EQ(writer.next(), 0u);
  EXPECT_EQ(writer.segmentsWritten(), 0u);
  std::vector<std::pair<uint64_t, uint64_t>> kept = writer.Keep();
  ASSERT_EQ(kept.size(), 10u);
  for (uint64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(kept[i], (std::pair<uint64_t, uint64_t>{50 + i, 3000}));
    EXPECT_TRUE(ReadFile(dir_.Path(JobKind::kSegment, 50 + i)) == SegmentBytes(i, 3000));
  }
  out->Leave();
}


// A stream that takes a few bytes at a time, then has no room: each Drain
// writes what fits and waits, and the next goes on where it stopped, maps
// and segments in memory or in files alike, each segment's end said once,
// and where each begins (its map included) told once, before its first
// byte, as a remuxer's input reads it.
TEST_F(InOrderWriterTest, AStreamWithoutRoomIsWrittenOnWhereItStopped) {
  class Trickle : public PacedSink {
   public:
    WriteResult Write(std::span<const uint8_t> p) override {
      const size_t n = std::min(p.size(), room);
      got.append(reinterpret_cast<const char*>(p.data()), n);
      room -= n;
      return {static_cast<int64_t>(n), n < p.size() ? ErrWouldBlock : Error()};
    }
    void Watch(std::function<void()>) override {}
    void MarkSegment(uint64_t start, uint64_t body, uint64_t sequence,
                     bool discontinuity) override {
      EXPECT_EQ(got.size(), start) << "told after the segment's first byte";
      marks.push_back({start, body, sequence, discontinuity});
    }
    std::string got;
    size_t room = 0;
    std::vector<SegmentMark> marks;
  } trickle;
  std::vector<size_t> ends;
  OutputFile out = OutputFile::ToSink(trickle, [&] {
    ends.push_back(trickle.got.size());
    return Error();
  });
  InOrderWriter writer(out, dir_, 0, -1);
  const std::string big = SegmentBytes(1, 200000);  // several chunks
  writer.Plan(0, 10, 1);
  writer.Plan(1, 11, 1);
  writer.Plan(2, 12, -1, true);
  writer.StoredMap(1, Store(JobKind::kMap, 1, "MAP-ONE", true));
  writer.StoredSegment(0, Store(JobKind::kSegment, 10, big));
  writer.StoredSegment(1, Store(JobKind::kSegment, 11, "in a file", true));
  writer.StoredSegment(2, Store(JobKind::kSegment, 12, "last"));
  int drains = 0;
  while (writer.next() < 3) {
    ASSERT_LT(++drains, 100000);
    ASSERT_FALSE(writer.Drain());
    EXPECT_EQ(writer.waiting(), writer.next() < 3);
    trickle.room = 5000;
  }
  EXPECT_GT(drains, 40);
  EXPECT_TRUE(trickle.got == "MAP-ONE" + big + "in a file" + "last");
  EXPECT_EQ(ends, (std::vector<size_t>{7 + big.size(), 7 + big.size() + 9,
                                       7 + big.size() + 13}));
  EXPECT_EQ(writer.segmentsWritten(), 3u);
  const uint64_t second = 7 + big.size();
  const std::vector<SegmentMark> want = {
      {0, 7, 10, false}, {second, second, 11, false}, {second + 9, second + 9, 12, true}};
  ASSERT_EQ(trickle.marks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trickle.marks[i].start, want[i].start);
    EXPECT_EQ(trickle.marks[i].body, want[i].body);
    EXPECT_EQ(trickle.marks[i].sequence, want[i].sequence);
    EXPECT_EQ(trickle.marks[i].discontinuity, want[i].discontinuity);
  }
}

}  // namespace
}  // namespace hlsfetch
