#include "store/stash.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace hlsfetch {

namespace {

// The chunks given back for each waiting sink woken.
constexpr size_t kWakeEvery = 8;

// A failure of a temporary file: the run's own storage, whatever the
// system call (the kind a retry and the fatal line go by).
Error fileError(const Error& err) {
  if (!err || err.kind() == ErrorKind::kStore) return err;
  return Error::OfKind(ErrorKind::kStore, err);
}

}  // namespace

void StashBudget::Enter(uint64_t order) {
  MutexLock lock(mu_);
  open_.insert(order);
}

void StashBudget::Leave(uint64_t order) {
  MutexLock lock(mu_);
  open_.erase(open_.find(order));
  // The sink now earliest no longer waits.
  if (!open_.empty()) {
    auto [from, to] = waiters_.equal_range(*open_.begin());
    wake(from, to);
  }
}

void StashBudget::wake(Waiters::iterator from, Waiters::iterator to) {
  while (from != to) {
    from->second->listed = false;
    from->second->woken.NotifyOne();
    from = waiters_.erase(from);
  }
}

bool StashBudget::earliest(uint64_t order) const {
  return open_.empty() || order <= *open_.begin();
}

size_t StashBudget::limit(uint64_t order) const {
  return earliest(order) ? capacity_ : capacity_ - capacity_ / 4;
}

bool StashBudget::mayWait(uint64_t order) const {
  if (jammed_ || wait_.count() == 0) return false;
  if (!earliest(order)) return true;
  return !stored_.empty() && stored_.begin()->first < order;
}

void StashBudget::Stored(uint64_t order, size_t chunks) {
  MutexLock lock(mu_);
  stored_[order] += chunks;
}

uint8_t* StashBudget::TakeChunk(uint64_t order) {
  MutexLock lock(mu_);
  if (out_ >= limit(order) && mayWait(order)) waitForRoom(lock, order);
  if (out_ >= limit(order)) return nullptr;
  return reuseOrMake();
}

void StashBudget::waitForRoom(MutexLock& lock, uint64_t order) {
  const auto until = std::chrono::steady_clock::now() + wait_;
  Waiter self;
  auto room = [&]() REQUIRES(mu_) { return out_ < limit(order) || !mayWait(order); };
  while (!room()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      // Chunks no longer come back in time: the others stop waiting too.
      jammed_ = true;
      wake(waiters_.begin(), waiters_.end());
      return;
    }
    // Listed again after each wake-up: another sink may have taken the
    // chunks it was woken for.
    self.listed = true;
    auto listed = waiters_.emplace(order, &self);
    self.woken.WaitFor(lock, until - now, [&]() REQUIRES(mu_) { return !self.listed || room(); });
    if (self.listed) {
      waiters_.erase(listed);
      self.listed = false;
    }
  }
}

uint8_t* StashBudget::reuseOrMake() {
  ++out_;
  if (!free_.empty()) {
    uint8_t* chunk = free_.back();
    free_.pop_back();
    return chunk;
  }
  // Made without the lock: the other workers need not wait for it. The
  // chunk is counted out already, so no one else can take its place.
  mu_.unlock();
  std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[kStashChunk]);
  mu_.lock();
  if (!fresh) {
    // The system has no memory to give: the sink goes to its file.
    --out_;
    return nullptr;
  }
  uint8_t* chunk = fresh.get();
  made_.push_back(std::move(fresh));
  return chunk;
}

void StashBudget::GiveChunks(std::span<uint8_t* const> chunks, std::optional<uint64_t> stored) {
  if (chunks.empty()) return;
  MutexLock lock(mu_);
  if (auto it = stored ? stored_.find(*stored) : stored_.end(); it != stored_.end()) {
    it->second -= std::min(it->second, chunks.size());
    if (it->second == 0) stored_.erase(it);
  }
  free_.insert(free_.end(), chunks.begin(), chunks.end());
  out_ -= chunks.size();
  jammed_ = false;
  // The earliest waiters first, one for every few chunks: a woken sink
  // goes on taking chunks as its bytes come, and waking every waiter for a
  // few chunks would only send most of them back to sleep.
  const size_t n = std::min(waiters_.size(), (chunks.size() + kWakeEvery - 1) / kWakeEvery);
  wake(waiters_.begin(), std::next(waiters_.begin(), static_cast<std::ptrdiff_t>(n)));
}

uint64_t StashBudget::left() const {
  MutexLock lock(mu_);
  return uint64_t{capacity_ - out_} * kStashChunk;
}

size_t StashBudget::made() const {
  MutexLock lock(mu_);
  return made_.size();
}

size_t StashBudget::waiting() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

Stash::Stash(Stash&& other) noexcept { *this = std::move(other); }

Stash& Stash::operator=(Stash&& other) noexcept {
  if (this != &other) {
    release();
    chunks_ = std::exchange(other.chunks_, {});
    budget_ = std::exchange(other.budget_, nullptr);
    stored_ = std::exchange(other.stored_, std::nullopt);
    size_ = std::exchange(other.size_, 0);
    inFile_ = std::exchange(other.inFile_, false);
  }
  return *this;
}

Stash::~Stash() { release(); }

void Stash::release() {
  if (budget_ != nullptr) budget_->GiveChunks(chunks_, std::exchange(stored_, std::nullopt));
  chunks_.clear();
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
  return writeChunks(out);
}

Error Stash::WriteFrom(Sink& out, WorkDir& dir, JobKind kind, uint64_t id,
                       uint64_t& offset) const {
  // Each piece is written as far as the sink takes it.
  auto put = [&](std::span<const uint8_t> bytes) -> Error {
    WriteResult w = out.Write(bytes);
    offset += static_cast<uint64_t>(std::max<int64_t>(w.n, 0));
    if (!w.err && static_cast<size_t>(w.n) < bytes.size()) return ErrWouldBlock;
    return w.err;
  };
  if (inFile_) {
    auto in = dir.Open(kind, id);
    if (!in) return in.error();
    std::vector<uint8_t> buf(std::min<uint64_t>(kStashChunk, std::max<uint64_t>(size_, 1)));
    while (offset < size_) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - offset));
      std::span<uint8_t> piece(buf.data(), n);
      if (Error err = in->ReadAt(piece, static_cast<int64_t>(offset))) return err;
      if (Error err = put(piece)) return err;
    }
    return Error();
  }
  uint64_t at = 0;
  return forEachChunk([&](std::span<const uint8_t> bytes) -> Error {
    const uint64_t end = at + bytes.size();
    if (offset < end) {
      if (Error err = put(bytes.subspan(static_cast<size_t>(offset - at)))) return err;
    }
    at = end;
    return Error();
  });
}

template <typename Each>
Error Stash::forEachChunk(Each each) const {
  uint64_t left = size_;
  for (uint8_t* chunk : chunks_) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kStashChunk));
    if (n == 0) break;
    if (Error err = each(std::span<const uint8_t>(chunk, n))) return err;
    left -= n;
  }
  return Error();
}

void Stash::AddChunksTo(std::vector<std::span<const uint8_t>>& parts) const {
  static_cast<void>(forEachChunk([&](std::span<const uint8_t> bytes) {
    parts.push_back(bytes);
    return Error();
  }));
}

Error Stash::writeChunks(Sink& out) const {
  return forEachChunk([&](std::span<const uint8_t> bytes) { return out.Write(bytes).err; });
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
    : budget_(budget), dir_(dir), kind_(j.kind), id_(j.id), order_(j.rank), source_(source),
      gather_(gather) {
  stash_.budget_ = budget;
  if (budget != nullptr && !toFile) {
    budget->Enter(order_);
    entered_ = true;
  }
  if (toFile || budget == nullptr) {
    if (Error err = toFileNow()) {
      // Reported by the first write, as any failure of the file is.
      file_.reset();
      createError_ = err;
    }
  }
}

StashSink::~StashSink() {
  if (entered_) budget_->Leave(order_);
}

Error StashSink::toFileNow() {
  auto file = dir_.Create(kind_, id_, source_);
  if (!file) {
    file_.reset();
    return fileError(file.error());
  }
  file_ = std::move(*file);
  // What memory held so far goes first.
  if (Error err = stash_.writeChunks(*file_)) return fileError(err);
  stash_.release();
  stash_.inFile_ = true;
  return Error();
}

Error StashSink::flushGathered() {
  if (gathered_ == 0) return Error();
  WriteResult w = file_->Write(gather_.first(gathered_));
  gathered_ = 0;
  return fileError(w.err);
}

WriteResult StashSink::Write(std::span<const uint8_t> p) {
  if (createError_) return {0, createError_};
  const auto total = static_cast<int64_t>(p.size());
  const auto left = [&p] { return static_cast<int64_t>(p.size()); };
  if (!stash_.inFile_) {
    while (!p.empty()) {
      auto used = static_cast<size_t>(stash_.size_ % kStashChunk);
      if (used == 0) {
        // The last chunk is full (or there is none yet).
        uint8_t* chunk = budget_->TakeChunk(order_);
        if (chunk == nullptr) break;
        stash_.chunks_.push_back(chunk);
      }
      const size_t n = std::min(p.size(), kStashChunk - used);
      std::memcpy(stash_.chunks_.back() + used, p.data(), n);
      stash_.size_ += n;
      p = p.subspan(n);
    }
    if (p.empty()) return {total, Error()};
    // The budget is spent: this segment waits on disk.
    if (Error err = toFileNow()) {
      if (!file_) createError_ = err;
      return {total - left(), err};
    }
  }
  const int64_t before = total - left();
  while (!p.empty()) {
    if (gather_.empty()) {
      WriteResult w = file_->Write(p);
      stash_.size_ += w.n;
      return {before + w.n, fileError(w.err)};
    }
    const size_t n = std::min(p.size(), gather_.size() - gathered_);
    std::memcpy(gather_.data() + gathered_, p.data(), n);
    gathered_ += n;
    stash_.size_ += n;
    p = p.subspan(n);
    if (gathered_ == gather_.size()) {
      if (Error err = flushGathered()) {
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
    Error closed = file_->CloseChecked();
    file_.reset();
    if (err || closed) {
      closeFailed_ = !err;
      return std::unexpected(fileError(err ? err : closed));
    }
  }
  if (kind_ == JobKind::kSegment && !stash_.chunks_.empty()) {
    // A map stays until the end of the run: only segments come back.
    budget_->Stored(order_, stash_.chunks_.size());
    stash_.stored_ = order_;
  }
  return std::move(stash_);
}

}  // namespace hlsfetch
