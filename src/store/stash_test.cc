#include "store/stash.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/string_sink.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::ReadFile;
using testing_support::StringSink;
using testing_support::TempDir;

constexpr uint64_t kChunk = kStashChunk;

// Bytes that differ from one offset to the next and from one job to the
// next, so that a chunk written twice, skipped or handed to the wrong
// stash shows.
std::string Pattern(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

job Job(uint64_t id, uint64_t order = 0) {
  job j;
  j.id = id;
  j.url = std::to_string(id) + ".ts";
  j.order = order;
  j.rank = order;
  return j;
}

// Waits, without a time limit, until `n` sinks wait for a chunk.
void AwaitWaiting(const StashBudget& budget, size_t n) {
  while (budget.waiting() != n) std::this_thread::yield();
}

class StashTest : public testing::Test {
 protected:
  // Writes `data` into a new sink in pieces of `piece` bytes; the sink's
  // result, or nullopt when a write failed.
  std::optional<Stash> Store(StashBudget* budget, uint64_t id, const std::string& data,
                             size_t piece = 16 << 10, bool toFile = false, uint64_t order = 0) {
    StashSink sink(budget, dir_, Job(id, order), std::nullopt, gather_, toFile);
    if (!WriteAll(sink, data, piece)) return std::nullopt;
    auto stash = sink.Finish();
    if (!stash) return std::nullopt;
    return std::move(*stash);
  }

  static bool WriteAll(StashSink& sink, const std::string& data, size_t piece) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      WriteResult w = sink.Write(std::span(p + at, n));
      if (w.err || w.n != static_cast<int64_t>(n)) return false;
    }
    return true;
  }

  std::string Bytes(const Stash& stash, uint64_t id) {
    StringSink out;
    EXPECT_FALSE(stash.WriteTo(out, dir_, JobKind::kSegment, id)) << id;
    return out.text;
  }

  TempDir tmp_;
  WorkDir dir_{tmp_.path()};
  std::vector<uint8_t> gather_ = std::vector<uint8_t>(64 << 10);
};

// Sizes around the chunk's edges, written in pieces that do and do not
// divide it: each comes back whole, holds whole chunks while it lives and
// gives them back when it goes; later stashes reuse the chunks the first
// ones made.
TEST_F(StashTest, ChunksComeBackToThePool) {
  static const struct {
    uint64_t size;
    size_t piece;
  } cases[] = {
      {0, 1},
      {1, 1},
      {kChunk - 1, 16 << 10},
      {kChunk, 16 << 10},
      {kChunk + 1, 7000},
      {3 * kChunk + 5, 100000},
      {3 * kChunk + 5, 4 * kChunk},
  };
  StashBudget budget(4 * kChunk);
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const uint64_t id = c.size + c.piece;
      const std::string data = Pattern(c.size, id);
      std::optional<Stash> stash = Store(&budget, id, data, c.piece);
      ASSERT_TRUE(stash) << c.size;
      EXPECT_FALSE(stash->inFile()) << c.size;
      EXPECT_EQ(stash->size(), c.size);
      EXPECT_EQ(budget.left(), 4 * kChunk - StashBudget::Footprint(c.size)) << c.size;
      EXPECT_EQ(Bytes(*stash, id), data) << c.size << " in pieces of " << c.piece;
      stash.reset();
      EXPECT_EQ(budget.left(), 4 * kChunk) << c.size;
    }
    // The largest stash took four chunks; none was made after it.
    EXPECT_EQ(budget.made(), 4u) << "round " << round;
  }
}

// A moved stash hands its chunks over: they go back once, when the stash
// that holds them last goes.
TEST_F(StashTest, MovedStashGivesItsChunksBackOnce) {
  StashBudget budget(4 * kChunk);
  const std::string data = Pattern(kChunk + 10, 1);
  std::optional<Stash> first = Store(&budget, 1, data);
  ASSERT_TRUE(first);
  Stash second = std::move(*first);
  first.reset();
  EXPECT_EQ(budget.left(), 2 * kChunk);
  std::optional<Stash> third = Store(&budget, 2, Pattern(kChunk, 2));
  ASSERT_TRUE(third);
  second = std::move(*third);  // gives the first stash's chunks back
  EXPECT_EQ(budget.left(), 3 * kChunk);
  EXPECT_EQ(Bytes(second, 2), Pattern(kChunk, 2));
  third.reset();
  second = Stash();
  EXPECT_EQ(budget.left(), 4 * kChunk);
  EXPECT_EQ(budget.made(), 3u);
}

// Beyond the budget the sink moves what it holds into the job's temporary
// file and goes on there; with no budget, or told so, it writes the file
// from the start and takes no memory at all.
TEST_F(StashTest, SpillsToTheFileWhenTheBudgetIsSpent) {
  static const struct {
    const char* name;
    uint64_t budget;
    bool toFile;
    uint64_t size;
    bool inFile;
  } cases[] = {
      {"fits", 2 * kChunk, false, 2 * kChunk, false},
      {"one byte over", 2 * kChunk, false, 2 * kChunk + 1, true},
      {"far over", 2 * kChunk, false, 5 * kChunk + 3, true},
      {"budget 0", 0, false, 10, true},
      {"below one chunk", kChunk - 1, false, 10, true},
      {"to the file", 8 * kChunk, true, kChunk + 3, true},
      {"empty, to the file", 8 * kChunk, true, 0, true},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    ++id;
    StashBudget budget(c.budget);
    const std::string data = Pattern(c.size, id);
    std::optional<Stash> stash = Store(&budget, id, data, 50000, c.toFile);
    ASSERT_TRUE(stash) << c.name;
    EXPECT_EQ(stash->inFile(), c.inFile) << c.name;
    EXPECT_EQ(stash->size(), c.size) << c.name;
    if (c.inFile) {
      EXPECT_EQ(ReadFile(dir_.Path(JobKind::kSegment, id)), data) << c.name;
      EXPECT_EQ(budget.left(), c.budget / kChunk * kChunk) << c.name;
    }
    if (c.toFile) {
      EXPECT_EQ(budget.made(), 0u) << c.name;
    }
    EXPECT_EQ(Bytes(*stash, id), data) << c.name;

    // Appended to an output file: by a copy from the temporary file or by
    // writes from memory, the same bytes.
    auto out = File::Create(tmp_.Join("out" + std::to_string(id)));
    ASSERT_TRUE(out) << c.name;
    EXPECT_FALSE(stash->AppendTo(*out, dir_, JobKind::kSegment, id)) << c.name;
    out->Close();
    EXPECT_EQ(ReadFile(tmp_.Join("out" + std::to_string(id))), data) << c.name;
  }
}

// What waits in memory when a run stops goes to its file for a resume, and
// its chunks go back.
TEST_F(StashTest, SpillMovesMemoryToTheFile) {
  StashBudget budget(4 * kChunk);
  const std::string data = Pattern(2 * kChunk + 7, 9);
  std::optional<Stash> stash = Store(&budget, 9, data);
  ASSERT_TRUE(stash);
  ASSERT_FALSE(stash->inFile());
  EXPECT_FALSE(stash->Spill(dir_, JobKind::kSegment, 9));
  EXPECT_TRUE(stash->inFile());
  EXPECT_EQ(stash->size(), data.size());
  EXPECT_EQ(budget.left(), 4 * kChunk);
  EXPECT_EQ(ReadFile(dir_.Path(JobKind::kSegment, 9)), data);
  EXPECT_EQ(Bytes(*stash, 9), data);
}

// A sink that is never finished (an attempt that failed on the network's
// side) or whose temporary file cannot be made leaves no memory taken once
// it goes.
TEST_F(StashTest, UnfinishedOrFailedSinkLeavesNothing) {
  StashBudget budget(3 * kChunk);
  {
    StashSink sink(&budget, dir_, Job(1), std::nullopt, gather_, false);
    ASSERT_TRUE(WriteAll(sink, Pattern(2 * kChunk + 1, 1), 16 << 10));
    EXPECT_EQ(budget.left(), 0u);
  }
  EXPECT_EQ(budget.left(), 3 * kChunk);

  // The budget runs out where no file can be made: the write fails as the
  // file's creation, and Finish says so again.
  WorkDir missing(tmp_.Join("no/such/dir"));
  {
    StashSink sink(&budget, missing, Job(2), std::nullopt, gather_, false);
    EXPECT_FALSE(WriteAll(sink, Pattern(4 * kChunk, 2), 16 << 10));
    EXPECT_TRUE(sink.createFailed());
    EXPECT_EQ(sink.createError().kind(), ErrorKind::kStore);
    EXPECT_FALSE(sink.Finish().has_value());
  }
  EXPECT_EQ(budget.left(), 3 * kChunk);
  EXPECT_EQ(budget.made(), 3u);
}

// Files limited to `bytes` while it lives, with the signal that would
// otherwise kill the process at the limit ignored: a write past it fails.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

// Wherever the temporary file fails (a direct write, a gathered run, the
// memory moved into it, the last run written as it closes), the sink's
// error is the run's storage's: kind kStore, with the system's number, so
// that no caller has to tell it apart from the source's.
TEST_F(StashTest, FileFailuresAreTheStores) {
  static const struct {
    const char* what;
    uint64_t budgetChunks;
    bool toFile;
    bool gather;
    size_t size;
  } cases[] = {
      {"direct write", 0, true, false, 64 << 10},
      {"gathered run", 0, true, true, 128 << 10},
      {"memory moved to the file", 1, false, false, 2 * kChunk},
      {"last run at Finish", 0, true, true, 40 << 10},
  };
  const std::string data = Pattern(2 * kChunk, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StashBudget budget(c.budgetChunks * kChunk);
    std::vector<uint8_t> none;
    StashSink sink(c.budgetChunks > 0 ? &budget : nullptr, dir_, Job(1), std::nullopt,
                   c.gather ? std::span(gather_) : std::span(none), c.toFile);
    Error err;
    {
      FileSizeLimit limit(16 << 10);
      const auto* p = reinterpret_cast<const uint8_t*>(data.data());
      for (size_t at = 0; at < c.size && !err; at += 16 << 10) {
        err = sink.Write(std::span(p + at, std::min<size_t>(16 << 10, c.size - at))).err;
      }
      if (!err) {
        auto finished = sink.Finish();
        ASSERT_FALSE(finished.has_value());
        err = finished.error();
      }
    }
    EXPECT_EQ(err.kind(), ErrorKind::kStore) << err.message();
    EXPECT_EQ(err.errnum(), EFBIG) << err.message();
  }
}

// Workers store at once, each keeping a few stashes alive, as segments
// wait for their turn: the pool never makes more chunks than the budget
// holds, what the finished stashes hold in memory never exceeds it, every
// stash keeps its own bytes, and at the end every chunk is back.
TEST_F(StashTest, ConcurrentSinksStayWithinTheBudget) {
  constexpr int kThreads = 4;
  constexpr int kJobsEach = 40;
  const uint64_t limit = 24 * kChunk;
  // Sinks wait for each other's chunks, briefly: some get them, some go to
  // their files.
  StashBudget budget(limit, std::chrono::milliseconds(20));
  std::atomic<uint64_t> held{0};  // by the finished stashes in memory
  std::atomic<uint64_t> most{0};
  std::atomic<int> wrong{0};
  std::atomic<int> spilled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> gather(64 << 10);
      std::deque<std::pair<uint64_t, Stash>> waiting;
      auto drop = [&] {
        auto& [id, stash] = waiting.front();
        if (Bytes(stash, id) != Pattern(stash.size(), id)) ++wrong;
        if (!stash.inFile()) held -= StashBudget::Footprint(stash.size());
        waiting.pop_front();
      };
      for (int i = 0; i < kJobsEach; ++i) {
        const uint64_t id = 1000 * (t + 1) + i;
        const std::string data = Pattern((id * 104729) % (12 * kChunk), id);
        StashSink sink(&budget, dir_, Job(id, i * kThreads + t), std::nullopt, gather, false);
        if (!WriteAll(sink, data, 10000)) {
          ++wrong;
          continue;
        }
        auto stash = sink.Finish();
        if (!stash) {
          ++wrong;
          continue;
        }
        if (stash->inFile()) {
          ++spilled;
        } else {
          const uint64_t now = held += StashBudget::Footprint(stash->size());
          uint64_t seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
        }
        waiting.emplace_back(id, std::move(*stash));
        if (waiting.size() > 2) drop();
      }
      while (!waiting.empty()) drop();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(most.load(), limit);
  EXPECT_LE(budget.made(), limit / kChunk);
  EXPECT_EQ(budget.left(), limit);
  EXPECT_EQ(held.load(), 0u);
  // Eight stashes waiting and four being written, of up to twelve chunks
  // each, do not fit in 24.
  EXPECT_GT(spilled.load(), 0);
}

// A sink behind the earliest one waits for memory rather than go to its
// file: it takes the chunks that a written stash gives back, or, once the
// earlier sink is gone and it is the earliest, the quarter kept for that.
TEST_F(StashTest, AWaitingSinkTakesTheChunksThatComeBack) {
  for (bool earlierLeaves : {false, true}) {
    // Without a time limit that matters: a sink that did not wait would go
    // to its file, one that was never woken would hold the test up.
    StashBudget budget(4 * kChunk, std::chrono::hours(1));
    auto earlier = std::make_unique<StashSink>(&budget, dir_, Job(1, 1), std::nullopt,
                                               gather_, false);
    std::optional<Stash> waiting = Store(&budget, 5, Pattern(2 * kChunk, 5), kChunk, false, 5);
    ASSERT_TRUE(waiting && !waiting->inFile());
    const std::string data = Pattern(2 * kChunk, 2);
    std::thread release([&] {
      AwaitWaiting(budget, 1);
      if (earlierLeaves) {
        earlier.reset();
      } else {
        waiting.reset();
      }
    });
    std::optional<Stash> later = Store(&budget, 2, data, kChunk, false, 2);
    release.join();
    ASSERT_TRUE(later) << earlierLeaves;
    EXPECT_FALSE(later->inFile()) << earlierLeaves;
    EXPECT_EQ(Bytes(*later, 2), data) << earlierLeaves;
  }
}

// The sink the output waits for takes the last chunks, and past them waits
// only for the chunks of a segment before it, which the output takes
// without it: those of a later one come back only after it, so it goes to
// its file at once (a wait there would hold the test up for an hour).
TEST_F(StashTest, TheEarliestSinkWaitsOnlyForEarlierSegments) {
  for (uint64_t heldAt : {0, 5}) {
    StashBudget budget(4 * kChunk, std::chrono::hours(1));
    std::optional<Stash> held =
        Store(&budget, 10 + heldAt, Pattern(3 * kChunk, heldAt), kChunk, false, heldAt);
    ASSERT_TRUE(held && !held->inFile());
    const std::string data = Pattern(kChunk + 1, 2);
    std::thread release([&] {
      if (heldAt == 0) {
        AwaitWaiting(budget, 1);
        held.reset();
      }
    });
    std::optional<Stash> earliest = Store(&budget, 2, data, kChunk, false, 2);
    release.join();
    ASSERT_TRUE(earliest) << heldAt;
    EXPECT_EQ(earliest->inFile(), heldAt != 0) << heldAt;
    EXPECT_EQ(Bytes(*earliest, 2), data) << heldAt;
    if (heldAt != 0) {
      EXPECT_EQ(ReadFile(dir_.Path(JobKind::kSegment, 2)), data);
      EXPECT_EQ(budget.left(), kChunk);
    }
  }
}

// When no chunk comes back in time, the sink goes to its file, and so do
// the next ones without waiting, until a chunk comes back.
TEST_F(StashTest, AWaitThatEndsEmptySendsTheSinkToItsFile) {
  StashBudget budget(4 * kChunk, std::chrono::milliseconds(1));
  StashSink earlier(&budget, dir_, Job(1, 1), std::nullopt, gather_, false);
  std::optional<Stash> held = Store(&budget, 5, Pattern(3 * kChunk, 5), kChunk, false, 5);
  ASSERT_TRUE(held && !held->inFile());
  for (uint64_t id : {2, 3}) {
    const std::string data = Pattern(kChunk / 2, id);
    std::optional<Stash> stash = Store(&budget, id, data, kChunk, false, id);
    ASSERT_TRUE(stash) << id;
    EXPECT_TRUE(stash->inFile()) << id;
    EXPECT_EQ(Bytes(*stash, id), data) << id;
  }
  held.reset();
  std::optional<Stash> after = Store(&budget, 4, Pattern(kChunk, 4), kChunk, false, 4);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->inFile());
}

}  // namespace
}  // namespace hlsfetch
