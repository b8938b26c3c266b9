/*
 * Holds a segment's bytes in memory while a budget lasts, and in a temporary file after that.
 * StashSink takes the incoming bytes: Write fills chunks paid for from the budget and moves to a
 * file through toFileNow when the budget refuses, then Finish hands over the filled Stash. That
 * Stash is read back with AppendTo or WriteTo, or moved to disk with Spill. The bytes taken from
 * the budget go back in release, together with the chunks they paid for.
 */
#include "store/stash.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace hlsfetch {

namespace {

// A segment's first chunk is small, so that the many small segments of
// some streams do not each hold a large one; later chunks are large, so
// that a big segment is a few allocations and a few writes.
constexpr size_t kFirstChunk = size_t{16} << 10;
constexpr size_t kChunk = size_t{256} << 10;

}  // namespace

// All or nothing: a request larger than what is left takes nothing. Checking first also keeps the
// unsigned count from wrapping below zero.
bool StashBudget::Take(uint64_t n) {
  MutexLock lock(mu_);
  if (n > left_) return false;
  left_ -= n;
  return true;
}

void StashBudget::Give(uint64_t n) {
  MutexLock lock(mu_);
  left_ += n;
}

uint64_t StashBudget::left() const {
  MutexLock lock(mu_);
  return left_;
}

Stash::Stash(Stash&& other) noexcept { *this = std::move(other); }

Stash& Stash::operator=(Stash&& other) noexcept {
  if (this != &other) {
    release();
    chunks_ = std::move(other.chunks_);
    // The source must forget its budget and count, or both destructors would give the same bytes
    // back.
    budget_ = std::exchange(other.budget_, nullptr);
    taken_ = std::exchange(other.taken_, 0);
    size_ = std::exchange(other.size_, 0);
    inFile_ = std::exchange(other.inFile_, false);
  }
  return *this;
}

Stash::~Stash() { release(); }

void Stash::release() {
  chunks_.clear();
  if (budget_ != nullptr && taken_ > 0) budget_->Give(taken_);
  taken_ = 0;
}

Stash Stash::FromFile(uint64_t size) {
  Stash s;
  s.size_ = size;
  s.inFile_ = true;
  return s;
}

Error Stash::AppendTo(File& out, WorkDir& dir, JobKind kind, uint64_t id) const {
  if (!inFile_) return WriteTo(out, dir, kind, id);
  auto in = dir.Open(kind, id);
  if (!in) return in.error();
  return in->CopyRangeTo(out, 0, static_cast<int64_t>(size_));
}

Error Stash::WriteTo(Sink& out, WorkDir& dir, JobKind kind, uint64_t id) const {
  if (inFile_) {
    auto in = dir.Open(kind, id);
    if (!in) return in.error();
    return StreamCopy(*in, out);
  }
  for (const Chunk& c : chunks_) {
    if (c.used == 0) continue;
    WriteResult w = out.Write(std::span<const uint8_t>(c.data.get(), c.used));
    if (w.err) return w.err;
  }
  return Error();
}

Error Stash::Spill(WorkDir& dir, JobKind kind, uint64_t id) {
  if (inFile_) return Error();
  auto file = dir.Create(kind, id);
  if (!file) return file.error();
  if (Error err = WriteTo(*file, dir, kind, id)) return err;
  if (Error err = file->CloseChecked()) return err;
  // The chunks go only after the file has closed without error; until then a failure leaves the
  // stash whole in memory.
  release();
  inFile_ = true;
  return Error();
}

StashSink::StashSink(StashBudget* budget, WorkDir& dir, const job& j,
                     std::optional<FileId> source, std::span<uint8_t> gather, bool toFile)
    : budget_(budget), dir_(dir), kind_(j.kind), id_(j.id), source_(source), gather_(gather) {
  stash_.budget_ = budget;
  // Without a budget the sink must start in a file, since Write uses budget_ unchecked while in
  // memory.
  if (toFile || budget == nullptr) {
    if (Error err = toFileNow()) {
      // Reported by the first write, as any failure of the file is.
      fileFailed_ = true;
      file_.reset();
      createError_ = err;
    }
  }
}

Error StashSink::toFileNow() {
  auto file = dir_.Create(kind_, id_, source_);
  if (!file) {
    // An empty file_ tells Write that creating failed, so the error sticks; a failed write below
    // leaves file_ set.
    file_.reset();
    return file.error();
  }
  file_ = std::move(*file);
  // What memory held so far goes first.
  for (Stash::Chunk& c : stash_.chunks_) {
    if (c.used == 0) continue;
    WriteResult w = file_->Write(std::span<const uint8_t>(c.data.get(), c.used));
    if (w.err) return w.err;
  }
  // size_ stays as it is: the bytes moved to the file were counted when they came into memory.
  stash_.release();
  stash_.inFile_ = true;
  return Error();
}

Error StashSink::flushGathered() {
  if (gathered_ == 0) return Error();
  WriteResult w = file_->Write(gather_.first(gathered_));
  gathered_ = 0;
  return w.err;
}

WriteResult StashSink::Write(std::span<const uint8_t> p) {
  if (createError_) return {0, createError_};
  const auto total = static_cast<int64_t>(p.size());
  const auto left = [&p] { return static_cast<int64_t>(p.size()); };
  if (!stash_.inFile_) {
    while (!p.empty()) {
      if (stash_.chunks_.empty() || stash_.chunks_.back().used == stash_.chunks_.back().capacity) {
        // The first chunk fits the first write, between 16 and 256 KiB: 1 KiB of data gets 16, 100
        // KiB gets 100, 1 MiB gets 256.
        const size_t want = stash_.chunks_.empty() ? std::max(kFirstChunk, std::min(p.size(), kChunk))
                                                   : kChunk;
        if (!budget_->Take(want)) break;
        stash_.taken_ += want;
        stash_.chunks_.push_back(
            Stash::Chunk{std::make_unique_for_overwrite<uint8_t[]>(want), want, 0});
      }
      Stash::Chunk& c = stash_.chunks_.back();
      const size_t n = std::min(p.size(), c.capacity - c.used);
      std::memcpy(c.data.get() + c.used, p.data(), n);
      c.used += n;
      stash_.size_ += n;
      p = p.subspan(n);
    }
    if (p.empty()) return {total, Error()};
    // The budget is spent: this segment waits on disk.
    if (Error err = toFileNow()) {
      fileFailed_ = true;
      if (!file_) createError_ = err;
      return {total - left(), err};
    }
  }
  // Bytes of this call that memory took: with 4 KiB free in the last chunk, a 10 KiB write and a
  // refused budget, this is 4 KiB and 6 go on to the file.
  const int64_t before = total - left();
  while (!p.empty()) {
    if (gather_.empty()) {
      WriteResult w = file_->Write(p);
      stash_.size_ += w.n;
      if (w.err) fileFailed_ = true;
      return {before + w.n, w.err};
    }
    const size_t n = std::min(p.size(), gather_.size() - gathered_);
    std::memcpy(gather_.data() + gathered_, p.data(), n);
    gathered_ += n;
    stash_.size_ += n;
    p = p.subspan(n);
    if (gathered_ == gather_.size()) {
      if (Error err = flushGathered()) {
        fileFailed_ = true;
        return {total - left(), err};
      }
    }
  }
  return {total, Error()};
}

std::expected<Stash, Error> StashSink::Finish() {
  if (createError_) return std::unexpected(createError_);
  if (file_) {
    Error err = flushGathered();
    // The file is closed even when the flush failed; the flush error, being the earlier, is then
    // the one returned.
    Error closed = file_->CloseChecked();
    file_.reset();
    if (err || closed) {
      fileFailed_ = true;
      closeFailed_ = !err;
      return std::unexpected(err ? err : closed);
    }
  }
  return std::move(stash_);
}

}  // namespace hlsfetch
