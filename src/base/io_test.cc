#include "base/io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hlsfetch {
namespace {

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return v;
}

// Records every write; fails the write numbered failAt_ (from 0) and all
// after it, having stored none of its bytes.
class FakeSink : public Sink {
 public:
  WriteResult Write(std::span<const uint8_t> p) override {
    const size_t nth = writes_.size();
    writes_.push_back({p.data(), p.size()});
    if (nth >= failAt_) return {0, err_};
    data_.insert(data_.end(), p.begin(), p.end());
    return {static_cast<int64_t>(p.size()), Error()};
  }
  struct Call {
    const uint8_t* data;
    size_t size;
  };
  std::vector<Call> writes_;
  std::vector<uint8_t> data_;
  size_t failAt_ = SIZE_MAX;
  Error err_ = Error::New("write out.tmp: no space left on device");
};

// Whatever the pieces, the bytes arrive whole and in order, every write but
// the last is a whole number of runs (so writes start on multiples of the
// run size), and nothing is written before a run is full or Flush is called.
TEST(BufferedSinkTest, GathersPiecesIntoRuns) {
  constexpr size_t kRun = 64;
  const struct {
    const char* name;
    std::vector<size_t> pieces;
    std::vector<size_t> wantWrites;  // sizes, Flush included
  } cases[] = {
      {"nothing", {}, {}},
      {"empty writes", {0, 0}, {}},
      {"less than a run", {10, 20}, {30}},
      {"exactly one run in pieces", {16, 16, 16, 16}, {64}},
      {"pieces across runs", {40, 40, 40, 40}, {64, 64, 32}},
      {"a long piece while nothing is held passes whole runs", {200}, {192, 8}},
      {"a long piece while something is held fills the run first", {10, 200}, {64, 128, 18}},
      {"a piece of whole runs", {128, 5}, {128, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSink next;
    std::vector<uint8_t> buffer(kRun);
    BufferedSink sink(next, buffer);
    size_t total = 0;
    for (size_t n : c.pieces) total += n;
    const std::vector<uint8_t> stream = Pattern(total);
    size_t off = 0;
    for (size_t n : c.pieces) {
      WriteResult w = sink.Write(std::span(stream).subspan(off, n));
      ASSERT_FALSE(w.err) << w.err.message();
      EXPECT_EQ(w.n, static_cast<int64_t>(n));
      off += n;
    }
    ASSERT_FALSE(sink.Flush());
    std::vector<size_t> sizes;
    for (const auto& call : next.writes_) sizes.push_back(call.size);
    EXPECT_EQ(sizes, c.wantWrites);
    EXPECT_EQ(next.data_, stream);
    // A second Flush has nothing to write.
    ASSERT_FALSE(sink.Flush());
    EXPECT_EQ(next.writes_.size(), c.wantWrites.size());
  }
}

TEST(BufferedSinkTest, WholeRunsGoThroughWithoutACopy) {
  FakeSink next;
  std::vector<uint8_t> buffer(64);
  BufferedSink sink(next, buffer);
  const std::vector<uint8_t> stream = Pattern(300);
  ASSERT_FALSE(sink.Write(stream).err);
  ASSERT_EQ(next.writes_.size(), 1u);
  EXPECT_EQ(next.writes_[0].data, stream.data());
  EXPECT_EQ(next.writes_[0].size, 256u);
  ASSERT_FALSE(sink.Flush());
  ASSERT_EQ(next.writes_.size(), 2u);
  EXPECT_EQ(next.writes_[1].data, buffer.data());
}

// The first failure of the next sink is returned as it is, with the count
// of the piece's bytes in writes that were accepted; after it nothing more
// is written and every call returns the same error.
TEST(BufferedSinkTest, FirstErrorEndsTheSink) {
  const struct {
    const char* name;
    std::vector<size_t> pieces;
    size_t failAt;
    size_t failingPiece;  // index of the Write that reports the error
    int64_t wantCount;
    bool failsInFlush;
  } cases[] = {
      {"run filled by pieces", {40, 40}, 0, 1, 0, false},
      {"second run, within one piece", {10, 150}, 1, 1, 54, false},
      {"whole runs passed through", {10, 54, 200}, 1, 2, 0, false},
      {"held bytes at Flush", {10, 20}, 0, 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSink next;
    next.failAt_ = c.failAt;
    std::vector<uint8_t> buffer(64);
    BufferedSink sink(next, buffer);
    const std::vector<uint8_t> stream = Pattern(400);
    size_t off = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      WriteResult w = sink.Write(std::span(stream).subspan(off, c.pieces[i]));
      off += c.pieces[i];
      if (i < c.failingPiece) {
        ASSERT_FALSE(w.err) << i;
      } else {
        EXPECT_TRUE(w.err.Is(next.err_));
        EXPECT_EQ(w.n, c.wantCount);
      }
    }
    Error flushed = sink.Flush();
    if (c.failsInFlush) {
      EXPECT_TRUE(flushed.Is(next.err_));
    }
    const size_t calls = next.writes_.size();
    EXPECT_EQ(calls, c.failAt + 1);
    // Dead from here on.
    WriteResult again = sink.Write(std::span(stream).subspan(0, 100));
    EXPECT_TRUE(again.err.Is(next.err_));
    EXPECT_EQ(again.n, 0);
    EXPECT_TRUE(sink.Flush().Is(next.err_));
    EXPECT_EQ(next.writes_.size(), calls);
  }
}

}  // namespace
}  // namespace hlsfetch
