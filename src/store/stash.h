#pragma once

// Where a finished segment waits for its turn in the output: in memory,
// within a budget that the whole run shares, and beyond it in the
// segment's temporary file. Most segments of a download are written to the
// output from memory and never touch the disk twice.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

// The default memory for segments that wait for their turn, in all.
inline constexpr uint64_t kDefaultStashBudget = uint64_t{64} << 20;

// Bytes of memory that the stashes of a run may hold at once. Any thread.
class StashBudget {
 public:
  explicit StashBudget(uint64_t bytes) : left_(bytes) {}
  StashBudget(const StashBudget&) = delete;
  StashBudget& operator=(const StashBudget&) = delete;
  // Takes `n` bytes when that many are left; false (and nothing taken)
  // otherwise.
  bool Take(uint64_t n) EXCLUDES(mu_);
  void Give(uint64_t n) EXCLUDES(mu_);
  uint64_t left() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  uint64_t left_ GUARDED_BY(mu_);
};

// The bytes of one stored job: chunks of memory, taken from the budget and
// given back when the stash goes, or a closed temporary file. Move only.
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
  // Writes memory chunks into the job's temporary file and gives the
  // memory back, so that what waits survives the run (for -resume).
  [[nodiscard]] Error Spill(WorkDir& dir, JobKind kind, uint64_t id);

  // For StashSink and tests.
  static Stash FromFile(uint64_t size);

 private:
  friend class StashSink;
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    size_t used = 0;
  };
  void release();
  std::vector<Chunk> chunks_;
  StashBudget* budget_ = nullptr;
  uint64_t taken_ = 0;  // from budget_
  uint64_t size_ = 0;
  bool inFile_ = false;
};

// The sink one attempt at a job writes into. Keeps the bytes in memory
// while the budget gives room, then moves them into the job's temporary
// file (created as WorkDir::Create does, with `source` checked) and writes
// the rest there, gathered into large writes. `toFile` sends everything to
// the file from the start. A sink that is not finished leaves nothing
// behind in memory; its file, if any, is truncated by the next attempt.
// One thread.
class StashSink : public Sink {
 public:
  StashSink(StashBudget* budget, WorkDir& dir, const job& j, std::optional<FileId> source,
            std::span<uint8_t> gather, bool toFile);
  StashSink(const StashSink&) = delete;
  StashSink& operator=(const StashSink&) = delete;

  WriteResult Write(std::span<const uint8_t> p) override;
  // Closes the file, if any, with its result checked: a stash is only
  // complete once the system has finished its file.
  [[nodiscard]] std::expected<Stash, Error> Finish();
  // Whether the failure of the last Write was the temporary file's (its
  // creation or a write), not the memory's.
  bool failedInFile() const { return fileFailed_; }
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
  std::optional<FileId> source_;
  std::span<uint8_t> gather_;
  size_t gathered_ = 0;
  Stash stash_;
  std::optional<File> file_;
  bool fileFailed_ = false;
  Error createError_;
  bool closeFailed_ = false;
};

}  // namespace hlsfetch
