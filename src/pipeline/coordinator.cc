#include "pipeline/coordinator.h"

#include <algorithm>

#include "base/log.h"
#include "base/progress.h"
#include "pipeline/worker.h"

namespace hlsfetch {

namespace {

// "3" or "3-4": sequence numbers from `from` to `to`.
std::string rangeText(uint64_t from, uint64_t to) {
  std::string text = std::to_string(from);
  if (to != from) {
    text += '-';
    text += std::to_string(to);
  }
  return text;
}

void logSlidOut(uint64_t from, uint64_t to) {
  if (from == to) {
    logErr.Output("segment " + rangeText(from, to) + " left the playlist before it was fetched");
  } else {
    logErr.Output("segments " + rangeText(from, to) +
                  " left the playlist before they were fetched");
  }
}

}  // namespace

void GapList::Add(uint64_t from, uint64_t to) {
  if (!gaps_.empty() && gaps_.back().second + 1 == from) {
    gaps_.back().second = to;
  } else {
    gaps_.emplace_back(from, to);
  }
}

std::string GapList::Text() const {
  std::vector<std::pair<uint64_t, uint64_t>> sorted = gaps_;
  std::ranges::sort(sorted);
  std::vector<std::pair<uint64_t, uint64_t>> joined;
  for (const auto& range : sorted) {
    if (!joined.empty() && joined.back().second + 1 >= range.first) {
      joined.back().second = std::max(joined.back().second, range.second);
    } else {
      joined.push_back(range);
    }
  }
  std::string out;
  for (const auto& [from, to] : joined) {
    if (!out.empty()) out += ", ";
    out += rangeText(from, to);
  }
  return out;
}

Coordinator::Coordinator(CoordinatorOptions options, Planner& planner, Pool& pool,
                         Events& events, Journal* journal, InOrderWriter* writer,
                         const Kept& kept, std::stop_source stop)
    : options_(std::move(options)), planner_(planner), pool_(pool), events_(events),
      journal_(journal), writer_(writer), kept_(kept), stop_(std::move(stop)) {
  if (kept_.part && writer_ != nullptr) {
    resumeNext_ = kept_.part->next;
    resumedSegments_ = kept_.part->segments;
    resumedLastMap_ = kept_.part->lastMap;
  }
}

uint64_t Coordinator::segmentsKept() const {
  uint64_t n = resumedSegments_ + (writer_ != nullptr ? writer_->segmentsWritten() : 0);
  return n;
}

Error Coordinator::Run(const Playlist& first) {
  if (Error err = plan(first)) {
    if (options_.live) {
      endError_ = err;
    } else if (!stop_.stop_requested()) {
      // A key request cut short by a stop is not the run's failure.
      fail(err);
    }
  }
  planning_ = options_.live && !endError_ && MayGrow(first);
  drain();
  while (true) {
    if (stop_.stop_requested() && !failure_) failure_ = ErrCanceled;
    if (failure_) pending_.clear();
    if (planning_ && options_.finish.stop_requested()) endRecording();
    if (failure_) toPlan_.clear();
    if (Error err = fill()) fail(err);
    submit();
    if (outstanding_ == 0 && pending_.empty() && toPlan_.empty() && !planning_) break;
    // One wake-up takes every result that came; they are handled one at a
    // time, as if each had come alone.
    if (inbox_.empty()) inbox_ = events_.ReceiveAll(options_.tick);
    if (!inbox_.empty()) {
      Event ev = std::move(inbox_.front());
      inbox_.pop_front();
      handle(std::move(ev));
    }
    tick();
  }
  pool_.Close();
  if (journal_ != nullptr) journal_->Flush();
  return failure_;
}

Error Coordinator::plan(const Playlist& pl) {
  LiveCursor::Take take = cursor_.Next(pl);
  if (options_.listedFrom != nullptr) options_.listedFrom->store(cursor_.listedFrom());
  if (take.restart && !take.fresh.empty()) {
    logErr.Output("the playlist's media sequence started again at " +
                  std::to_string(take.fresh.front()->sequenceNumber) +
                  ": its segments are recorded after the earlier ones");
  }
  for (const auto& [from, to] : take.slidOut) {
    logSlidOut(from, to);
    gaps_.Add(from, to);
  }
  toPlan_.assign(take.fresh.begin(), take.fresh.end());
  if (options_.live) {
    while (!toPlan_.empty()) {
      if (stop_.stop_requested() || options_.finish.stop_requested()) break;
      const SegmentEntry* seg = toPlan_.front();
      toPlan_.pop_front();
      if (Error err = planSegment(*seg)) return err;
    }
    toPlan_.clear();
  }
  return fill();
}

Error Coordinator::fill() {
  while (!toPlan_.empty() && pending_.size() + outstanding_ < pool_.capacity()) {
    if (stop_.stop_requested() || failure_) break;
    const SegmentEntry* seg = toPlan_.front();
    toPlan_.pop_front();
    if (Error err = planSegment(*seg)) {
      toPlan_.clear();
      return err;
    }
  }
  return Error();
}

Error Coordinator::planSegment(const SegmentEntry& seg) {
  auto step = planner_.Next(seg);
  if (!step) return step.error();
  if (step->map) {
    const uint64_t n = step->map->id;
    mapJobs_.emplace(n, std::move(*step->map));
  }
  if (step->gap) {
    // The source's own gap: nothing to fetch, no place in the output.
    logErr.Output(step->segment.label() + " left out: the playlist marks it as a gap");
    progress.SegmentDone();
    return Error();
  }
  const uint64_t order = order_++;
  const int64_t map = step->mapInForce;
  if (map != lastPlannedMap_ && order > resumeNext_) mapChanged_ = true;
  lastPlannedMap_ = map;
  if (order < resumeNext_) {
    // In the part file already.
    progress.SegmentDone();
    return Error();
  }
  if (writer_ != nullptr) {
    writer_->Plan(order, seg.sequenceNumber, map);
    // The map the part file ends with need not come again, until another
    // one has come between.
    if (map >= 0 && !(map == resumedLastMap_ && !mapChanged_)) wantMap(map);
  } else if (map >= 0) {
    wantMap(map);
  }
  job& j = step->segment;
  j.order = order;
  if (auto it = kept_.segments.find(j.id); it != kept_.segments.end()) {
    progress.SegmentDone();
    if (writer_ != nullptr) writer_->StoredSegment(order, Stash::FromFile(it->second));
    return Error();
  }
  pending_.push_back(std::move(j));
  return Error();
}

void Coordinator::wantMap(int64_t n) {
  const auto number = static_cast<uint64_t>(n);
  if (!mapsWanted_.insert(number).second) return;
  auto it = mapJobs_.find(number);
  if (it == mapJobs_.end()) return;
  if (kept_.maps.contains(number)) {
    if (writer_ != nullptr) {
      for (const StoredFile& f : kept_.files) {
        if (f.kind == JobKind::kMap && f.id == number) {
          writer_->StoredMap(number, Stash::FromFile(f.size));
        }
      }
    }
  } else {
    // Before the segment that needs it: the output waits for it first.
    pending_.push_back(std::move(it->second));
  }
  mapJobs_.erase(it);
}

void Coordinator::submit() {
  while (!pending_.empty() && outstanding_ < pool_.capacity()) {
    if (options_.budget != nullptr && outstanding_ >= pool_.workers()) {
      // What is in flight will want memory when it is done: beyond what
      // is left, the jobs wait here instead of on disk. Until a first job
      // says how large they are, each worker gets one. A stash holds whole
      // chunks, so a small segment costs the budget a chunk.
      if (storedCount_ == 0) break;
      const uint64_t average = StashBudget::Footprint(storedBytes_ / storedCount_);
      if (options_.budget->left() < (outstanding_ + 1) * average) break;
    }
    pool_.Submit(std::move(pending_.front()));
    pending_.pop_front();
    ++outstanding_;
  }
}

void Coordinator::handle(Event ev) {
  switch (ev.kind) {
    case Event::Kind::kStored:
      --outstanding_;
      stored(ev);
      break;
    case Event::Kind::kFailed:
      --outstanding_;
      failed(ev);
      break;
    case Event::Kind::kDropped:
      --outstanding_;
      if (!ev.j.isMap() && writer_ != nullptr) writer_->Skip(ev.j.order);
      drain();
      break;
    case Event::Kind::kReloaded:
      if (planning_ && ev.playlist) reloaded(std::move(ev.playlist));
      break;
    case Event::Kind::kReloadFailed:
      if (planning_) {
        endError_ = ev.err;
        planning_ = false;
      }
      break;
  }
}

void Coordinator::stored(Event& ev) {
  const job& j = ev.j;
  storedBytes_ += ev.stash.size();
  ++storedCount_;
  pool_.Observe(storedBytes_ / storedCount_);
  if (j.isMap()) {
    if (journal_ != nullptr && ev.stash.inFile()) {
      journal_->Add(StoredFile{JobKind::kMap, j.id, ev.stash.size()});
    }
    if (writer_ != nullptr) writer_->StoredMap(j.id, std::move(ev.stash));
  } else {
    ++storedSegments_;
    progress.SegmentDone();
    if (journal_ != nullptr && ev.stash.inFile()) {
      journal_->Add(StoredFile{JobKind::kSegment, j.id, ev.stash.size()});
    }
    if (writer_ != nullptr) writer_->StoredSegment(j.order, std::move(ev.stash));
  }
  drain();
}

void Coordinator::failed(Event& ev) {
  const job& j = ev.j;
  if (ev.err.Is(ErrCanceled)) {
    if (!j.isMap() && writer_ != nullptr) writer_->Skip(j.order);
    return;
  }
  if (options_.live && !j.isMap()) {
    // A recording goes on without it: a gap.
    logErr.Output(ev.err.message());
    gaps_.Add(j.id, j.id);
    if (writer_ != nullptr) writer_->Skip(j.order);
    drain();
    return;
  }
  fail(ev.err);
}

void Coordinator::fail(const Error& err) {
  if (!failure_) failure_ = err;
  pending_.clear();
  toPlan_.clear();
  planning_ = false;
  stop_.request_stop();
}

void Coordinator::endRecording() {
  planning_ = false;
  logErr.Output("recording stopped: finishing the " + std::to_string(outstanding_) +
                " segments being fetched; a second Ctrl-C ends at once");
  // What is queued here never reaches a worker; the workers drop what
  // they hold in their queue.
  for (const job& j : pending_) {
    if (!j.isMap() && writer_ != nullptr) writer_->Skip(j.order);
  }
  pending_.clear();
  drain();
}

void Coordinator::reloaded(std::shared_ptr<const Playlist> loaded) {
  current_ = std::move(loaded);
  const Playlist& pl = *current_;
  planner_.Follow(pl);
  watchBacklog(pl);
  if (Error err = plan(pl)) {
    endError_ = err;
    planning_ = false;
    return;
  }
  progress.SetTotal(static_cast<int64_t>(order_));
  if (!MayGrow(pl)) planning_ = false;
}

void Coordinator::watchBacklog(const Playlist& pl) {
  const size_t backlog = pending_.size() + outstanding_;
  const auto now = std::chrono::steady_clock::now();
  if (backlog <= lastBacklog_ || backlog == 0) {
    growingSince_.reset();
  } else if (!growingSince_) {
    growingSince_ = now;
  } else if (!toldBehind_) {
    double window = 0;
    for (const SegmentEntry& s : pl.segments) window += s.duration;
    if (std::chrono::duration<double>(now - *growingSince_).count() > window) {
      toldBehind_ = true;
      logErr.Output("the recording is falling behind the live edge: " + std::to_string(backlog) +
                    " segments wait; more workers (-thread) may keep up");
    }
  }
  lastBacklog_ = backlog;
}

void Coordinator::drain() {
  if (writer_ == nullptr || failure_) return;
  const bool started = writer_->started();
  Error err = writer_->Drain();
  // The join begins with the first segment that reaches the output.
  if (!started && writer_->started()) logger.Println("merging...");
  if (err) {
    fail(err.Is(ErrBrokenPipe) ? err : Error::Wrap("merge failed", err));
    return;
  }
  const uint64_t written = writer_->next();
  if (journal_ != nullptr && !writer_->direct() && written != partWritten_) {
    partWritten_ = written;
    // Without its check (the part file could not be read back), a part
    // line proves nothing: a -resume fetches its segments again.
    auto check = writer_->Check();
    journal_->SetPart(PartState{written, writer_->length(), writer_->lastMap(),
                                resumedSegments_ + writer_->segmentsWritten(),
                                check ? std::optional(*check) : std::nullopt});
  }
}

void Coordinator::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastTick_ < options_.tick) return;
  lastTick_ = now;
  if (journal_ != nullptr) journal_->Flush();
}

}  // namespace hlsfetch
