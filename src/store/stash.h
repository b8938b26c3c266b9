#pragma once

// Where a finished segment waits for its turn in the output: in memory,
// within a budget that the whole run shares, and beyond it in the
// segment's temporary file. Most segments of a download are written to the
// output from memory and never touch the disk twice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "hls/job.h"
#include "store/workdir.h"

namespace hlsfetch {

// The default memory for segments that wait for their turn, in all: with
// what the libraries and 32 workers hold besides, a run stays within 64 MiB.
inline constexpr uint64_t kDefaultStashBudget = uint64_t{8} << 20;

// The unit in which stashes hold memory: every chunk has this size, so that
// a chunk one stash gave back serves any other. Small enough that a small
// segment does not hold much of the budget, large enough that a large one
// is written out in few calls.
inline constexpr size_t kStashChunk = size_t{64} << 10;

// How long a sink that finds no chunk left waits for one before it goes to
// its file (see StashBudget::TakeChunk).
inline constexpr std::chrono::milliseconds kDefaultChunkWait{100};

// The memory that the stashes of a run may hold at once, and the pool of
// chunks it is handed out in. A chunk is made the first time the pool has
// none free and kept until the budget goes: a run touches fresh memory only
// until its stashes have held as much at once as they ever will, and after
// that every segment reuses chunks (the most recently given back first,
// the ones most likely still in the processor's cache). What a chunk holds
// is not cleared. The budget must outlive every stash that holds its
// chunks. Any thread.
class StashBudget {
 public:
  // Room for bytes / kStashChunk chunks (none below one chunk); `wait` as
  // TakeChunk says.
  explicit StashBudget(uint64_t bytes, std::chrono::milliseconds wait = kDefaultChunkWait)
      : capacity_(bytes / kStashChunk), wait_(wait) {}
  StashBudget(const StashBudget&) = delete;
  StashBudget& operator=(const StashBudget&) = delete;

  // The memory a stash of `size` bytes holds: whole chunks.
  static uint64_t Footprint(uint64_t size) {
    return (size + kStashChunk - 1) / kStashChunk * kStashChunk;
  }

  // A sink for the job at place `order` of the output begins (Enter) or
  // ends (Leave), whether it finished or not.
  void Enter(uint64_t order) EXCLUDES(mu_);
  void Leave(uint64_t order) EXCLUDES(mu_);

  // A chunk of kStashChunk bytes for the sink at `order`, or null: then
  // the sink goes to its file. The earliest of the open sinks, the one the
  // output waits for, may take every chunk, and waits only for chunks that
  // finished segments before it hold (the output takes those next, without
  // it); the others leave it a quarter of the chunks, and when they find
  // none for them they wait for one for up to `wait`, earliest first. Chunks
  // are mostly held by segments that wait for an earlier one and come back
  // as soon as it is written, while a segment that goes to its file costs
  // the disk a write and the output a copy, and makes its worker slower
  // (a file write can stall for tens of milliseconds), which makes later
  // segments wait longer. Once a wait has ended without a chunk, no sink
  // waits until one comes back: the segment whose turn it is lags, and the
  // workers go on into their files rather than wait for it.
  [[nodiscard]] uint8_t* TakeChunk(uint64_t order) EXCLUDES(mu_);
  // The finished segment at `order` holds `chunks` chunks until it gives
  // them back (with its place): the output takes it before any later one.
  void Stored(uint64_t order, size_t chunks) EXCLUDES(mu_);
  // Gives chunks taken from this budget back to the pool; `stored`, the
  // place they were Stored under, if they were.
  void GiveChunks(std::span<uint8_t* const> chunks,
                  std::optional<uint64_t> stored = std::nullopt) EXCLUDES(mu_);
  // The bytes left: the chunks not out, whether made yet or not.
  uint64_t left() const EXCLUDES(mu_);
  // The chunks made so far: the pool's memory is at most this many chunks.
  size_t made() const EXCLUDES(mu_);
  // How many sinks wait for a chunk now.
  size_t waiting() const EXCLUDES(mu_);

 private:
  // Whether the sink at `order` is the earliest open one.
  bool earliest(uint64_t order) const REQUIRES(mu_);
  // The chunks that may be out once the sink at `order` has taken one.
  size_t limit(uint64_t order) const REQUIRES(mu_);
  // Whether the sink at `order` may wait for a chunk.
  bool mayWait(uint64_t order) const REQUIRES(mu_);
  // Waits until the sink at `order` may take a chunk, may no longer wait,
  // or has waited `wait_`.
  void waitForRoom(MutexLock& lock, uint64_t order) REQUIRES(mu_);
  uint8_t* reuseOrMake() REQUIRES(mu_);

  // A sink that waits for a chunk, on a condition of its own, so that the
  // earliest can be woken first. `listed` (under mu_) while it is in
  // waiters_.
  struct Waiter {
    CondVar woken;
    bool listed = true;
  };
  using Waiters = std::multimap<uint64_t, Waiter*>;
  // Wakes these waiters and takes them off the list.
  void wake(Waiters::iterator from, Waiters::iterator to) REQUIRES(mu_);

  mutable Mutex mu_;
  const size_t capacity_;
  const std::chrono::milliseconds wait_;
  size_t out_ GUARDED_BY(mu_) = 0;
  std::vector<uint8_t*> free_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<uint8_t[]>> made_ GUARDED_BY(mu_);
  std::multiset<uint64_t> open_ GUARDED_BY(mu_);  // the places of the open sinks
  std::map<uint64_t, size_t> stored_ GUARDED_BY(mu_);  // Stored chunks by place
  Waiters waiters_ GUARDED_BY(mu_);  // by place
  bool jammed_ GUARDED_BY(mu_) = false;  // a wait ended empty
};

// The bytes of one stored job: chunks of memory, taken from the budget's
// pool and given back to it when the stash goes (or spills), or a closed
// temporary file. Move only.
class Stash {
 public:
  Stash() = default;
  Stash(Stash&& other) noexcept;
  Stash& operator=(Stash&& other) noexcept;
  Stash(const Stash&) = delete;
  Stash& operator=(const Stash&) = delete;
  ~Stash();

  uint64_t size() const { return size_; }
  // Whether the bytes are in the job's temporary file (they stay there
  // until the file is removed by whoever owns the directory).
  bool inFile() const { return inFile_; }

  // Appends the bytes to `out`: the chunks by writes, a file by a copy in
  // the kernel where it can. `dir` is where the temporary file is. Errors
  // are `out`'s or the file's, unchanged.
  [[nodiscard]] Error AppendTo(File& out, WorkDir& dir, JobKind kind, uint64_t id) const;
  // The same into any sink.
  [[nodiscard]] Error WriteTo(Sink& out, WorkDir& dir, JobKind kind, uint64_t id) const;
  // The bytes from `offset` on into `out`, `offset` moved on by what it
  // took: after a short write (ErrWouldBlock, or any error) the rest is
  // written from there by a later call. Errors are `out`'s or the file's,
  // unchanged.
  [[nodiscard]] Error WriteFrom(Sink& out, WorkDir& dir, JobKind kind, uint64_t id,
                                uint64_t& offset) const;
  // The bytes of a stash in memory, chunk by chunk, added to `parts`: valid
  // while the stash holds them.
  void AddChunksTo(std::vector<std::span<const uint8_t>>& parts) const;
  // Writes memory chunks into the job's temporary file and gives the
  // memory back, so that what waits survives the run (for -resume).
  [[nodiscard]] Error Spill(WorkDir& dir, JobKind kind, uint64_t id);

  // For StashSink and tests.
  static Stash FromFile(uint64_t size);

 private:
  friend class StashSink;
  // Calls `each` with the bytes of every chunk in turn (every chunk full
  // but the last), up to the first error, which it returns.
  template <typename Each>
  Error forEachChunk(Each each) const;
  // Writes the chunks' bytes to `out`.
  Error writeChunks(Sink& out) const;
  void release();
  std::vector<uint8_t*> chunks_;  // from budget_, holding size_ bytes
  StashBudget* budget_ = nullptr;
  std::optional<uint64_t> stored_;  // the place its chunks are Stored under
  uint64_t size_ = 0;
  bool inFile_ = false;
};

// The sink one attempt at a job writes into. Keeps the bytes in memory
// while the budget gives room, then moves them into the job's temporary
// file (created as WorkDir::Create does, with `source` checked) and writes
// the rest there, gathered into large writes; it may wait for memory first,
// as StashBudget::TakeChunk says (j.rank is its place). `toFile` sends
// everything to the file from the start. A sink that is not finished leaves nothing
// behind in memory; its file, if any, is truncated by the next attempt.
// One thread.
class StashSink : public Sink {
 public:
  StashSink(StashBudget* budget, WorkDir& dir, const job& j, std::optional<FileId> source,
            std::span<uint8_t> gather, bool toFile);
  ~StashSink() override;
  StashSink(const StashSink&) = delete;
  StashSink& operator=(const StashSink&) = delete;

  // A failed Write, and Finish, fail only in the temporary file (its
  // creation, a write, its close): their errors are of kind kStore.
  WriteResult Write(std::span<const uint8_t> p) override;
  // Closes the file, if any, with its result checked: a stash is only
  // complete once the system has finished its file.
  [[nodiscard]] std::expected<Stash, Error> Finish();
  // Whether Finish failed in closing the file, not in a write.
  bool closeFailed() const { return closeFailed_; }
  // Whether the temporary file could not be created, and why.
  bool createFailed() const { return static_cast<bool>(createError_); }
  const Error& createError() const { return createError_; }

 private:
  Error toFileNow();
  Error flushGathered();
  StashBudget* budget_;
  WorkDir& dir_;
  JobKind kind_;
  uint64_t id_;
  uint64_t order_;
  bool entered_ = false;  // in budget_'s open sinks
  std::optional<FileId> source_;
  std::span<uint8_t> gather_;
  size_t gathered_ = 0;
  Stash stash_;
  std::optional<File> file_;
  Error createError_;
  bool closeFailed_ = false;
};

}  // namespace hlsfetch
