#include "pipeline/coordinator.h"

#include <algorithm>
#include <cstdio>
#include <limits>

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

std::string slidOutLine(uint64_t from, uint64_t to) {
  if (from == to) return "segment " + rangeText(from, to) + " left the playlist before it was fetched";
  return "segments " + rangeText(from, to) + " left the playlist before they were fetched";
}

std::string leftOutLine(uint64_t segments, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return "left out as asked (-noads, -drop): " + std::to_string(segments) +
         (segments == 1 ? " segment, " : " segments, ") + text + " s";
}

// What two tracks' media times may differ by and still count as the same:
// clocks that add the same durations in different orders differ by
// rounding.
constexpr double kClockSlack = 1e-3;
constexpr double kForever = std::numeric_limits<double>::infinity();

// The seconds of media a load lists, up to the first segment without a URI.
double listedSeconds(const Playlist& pl) {
  double seconds = 0;
  for (const SegmentEntry& seg : pl.segments) {
    if (seg.uri.empty()) break;
    seconds += std::max(seg.duration, 0.0);
  }
  return seconds;
}

// The tracks of a run of one playlist.
std::vector<TrackSetup> oneTrack(Planner& planner, Journal* journal, InOrderWriter* writer,
                                 const Kept& kept, std::atomic<uint64_t>* listedFrom) {
  std::vector<TrackSetup> tracks(1);
  tracks[0].planner = &planner;
  tracks[0].journal = journal;
  tracks[0].writer = writer;
  tracks[0].kept = &kept;
  tracks[0].listedFrom = listedFrom;
  return tracks;
}

}  // namespace

void GapList::Add(uint64_t from, uint64_t to) {
  // Only the newest range can grow here. Ranges that arrive out of order, or twice, stay as they
  // are until Text() sorts and joins them.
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
    // Touching ranges join as well as overlapping ones: 6, 3-4 and 5 come out as 3-6. The max
    // keeps the longer end when one range lies inside another, as with 3-9 and 4-5.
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

Coordinator::Coordinator(CoordinatorOptions options, std::vector<TrackSetup> tracks, Pool& pool,
                         Events& events, std::stop_source stop)
    : options_(std::move(options)), pool_(pool), events_(events), stop_(std::move(stop)) {
  tracks_.reserve(tracks.size());
  for (TrackSetup& setup : tracks) {
    Track t;
    t.setup = std::move(setup);
    if (t.setup.kept == nullptr) t.setup.kept = &noneKept_;
    const Kept& kept = *t.setup.kept;
    if (kept.part && t.setup.writer != nullptr) {
      t.resumeNext = kept.part->next;
      t.resumedSegments = kept.part->segments;
      t.resumedLastMap = kept.part->lastMap;
    }
    tracks_.push_back(std::move(t));
  }
}

Coordinator::Coordinator(CoordinatorOptions options, Planner& planner, Pool& pool,
                         Events& events, Journal* journal, InOrderWriter* writer,
                         const Kept& kept, std::stop_source stop)
    : Coordinator(options, oneTrack(planner, journal, writer, kept, options.listedFrom), pool,
                  events, std::move(stop)) {}

uint64_t Coordinator::segmentsKept(size_t track) const {
  const Track& t = tracks_.at(track);
  return t.resumedSegments + (t.setup.writer != nullptr ? t.setup.writer->segmentsWritten() : 0);
}

std::string TrackLine(const std::string& name, const std::string& line) {
  return name.empty() ? line : name + ": " + line;
}

std::string Coordinator::said(const Track& t, const std::string& line) {
  return TrackLine(t.setup.name, line);
}

Error Coordinator::Run(const Playlist& first) {
  tracks_.at(0).setup.first = &first;
  return Run();
}

Error Coordinator::Run() {
  start();
  // First, we attempt to start as many jobs as allowed by the pool, of the
  // tracks whose turn it is. Second, we attempt to take the next result
  // (a job's, a reload's, a stream's room) and update the plan by it.
  while (true) {
    if (stop_.stop_requested() && !failure_) failure_ = ErrCanceled;
    if (failure_) {
      for (Track& t : tracks_) {
        t.pending.clear();
        t.toPlan.clear();
        t.expired.clear();
      }
    }
    const bool planning = std::ranges::any_of(tracks_, [](const Track& t) { return t.planning; });
    if (planning && options_.finish.stop_requested()) {
      endRecording("recording stopped");
    } else if (planning && untilPassed()) {
      endRecording("recording stopped at " +
                   WindowPointText(static_cast<double>(*options_.record.until), true) +
                   " (-until)");
    }
    settleEnds();
    if (Error err = submit()) {
      // A key request cut short by a stop is not the run's failure.
      if (stop_.stop_requested() && !failure_) failure_ = ErrCanceled;
      fail(err);
    }
    if (!busy()) break;
    // One wake-up takes every result that came; they are handled one at a
    // time, as if each had come alone.
    if (inbox_.empty()) inbox_ = events_.ReceiveAll(options_.tick);
    if (!inbox_.empty()) {
      Event ev = std::move(inbox_.front());
      inbox_.pop_front();
      handle(std::move(ev));
    }
    for (Track& t : tracks_) checkEnded(t);
    tick();
  }
  pool_.Close();
  for (Track& t : tracks_) {
    if (t.setup.journal != nullptr) t.setup.journal->Flush();
    if (t.leftOut > 0) logErr.Output(said(t, leftOutLine(t.leftOut, t.leftOutSeconds)));
  }
  return failure_;
}

bool Coordinator::busy() const {
  if (outstanding_ > 0) return true;
  return std::ranges::any_of(tracks_, [this](const Track& t) {
    const bool waiting = t.setup.writer != nullptr && t.setup.writer->waiting() && !failure_;
    return !t.pending.empty() || !t.toPlan.empty() || t.planning || waiting ||
           !t.expired.empty();
  });
}

void Coordinator::start() {
  // A recording's tracks count their media time from the live edge of
  // their first loads, the one moment they share: a track whose window
  // reaches further back starts where the shortest one starts, so that
  // they begin in step.
  double latest = -kForever;
  for (Track& t : tracks_) {
    t.live = options_.live && MayGrow(*t.setup.first);
    if (t.live) {
      t.clock = -listedSeconds(*t.setup.first);
      latest = std::max(latest, recordStart(t));
    }
  }
  for (Track& t : tracks_) {
    if (Error err = plan(t, *t.setup.first, t.live ? latest : -kForever)) {
      if (options_.live) {
        if (!endError_) endError_ = err;
      } else if (!stop_.stop_requested()) {
        // A key request cut short by a stop is not the run's failure.
        fail(err);
      }
    }
    t.planning = t.live && !t.full;
  }
  if (endError_) {
    for (Track& t : tracks_) t.planning = false;
  }
  drainAll();
}

Error Coordinator::plan(Track& t, const Playlist& pl, double from) {
  LiveCursor::Take take = t.cursor.Next(pl);
  if (t.setup.listedFrom != nullptr) t.setup.listedFrom->store(t.cursor.listedFrom());
  if (take.restart && !take.fresh.empty()) {
    logErr.Output(said(t, "the playlist's media sequence started again at " +
                              std::to_string(take.fresh.front()->sequenceNumber) +
                              ": its segments are recorded after the earlier ones"));
  }
  for (size_t i = 0; i < take.slidOut.size(); ++i) {
    const auto [first, last] = take.slidOut[i];
    std::string line = slidOutLine(first, last);
    if (i < take.slidOutDates.size() && take.slidOutDates[i]) {
      const auto [from, to] = *take.slidOutDates[i];
      line += " (" + WindowPointText(static_cast<double>(from), true) + " to " +
              WindowPointText(static_cast<double>(to), true) + ")";
    }
    logErr.Output(said(t, line));
    progress.Gap(t.setup.name, first, last, line);
    t.gaps.Add(first, last);
    // Their durations are unknown: the target duration stands for each.
    t.clock += static_cast<double>(last - first + 1) * std::max(pl.targetDuration, 0.0);
  }
  // After what still waits for a key, if anything.
  const size_t waiting = t.toPlan.size();
  t.toPlan.insert(t.toPlan.end(), take.fresh.begin(), take.fresh.end());
  // What ends before the shared start is not recorded.
  while (waiting == 0 && !t.toPlan.empty()) {
    const double seconds = t.toPlan.front()->duration;
    if (seconds <= kClockSlack || t.clock + seconds > from + kClockSlack) break;
    t.clock += seconds;
    t.toPlan.pop_front();
  }
  if (!t.live) return Error();
  return planListed(t);
}

Error Coordinator::planListed(Track& t) {
  while (!t.toPlan.empty()) {
    if (t.keyWanted) return Error();
    if (stop_.stop_requested() || options_.finish.stop_requested()) break;
    const SegmentEntry* seg = t.toPlan.front();
    if (pastDuration(t)) break;
    t.toPlan.pop_front();
    if (beforeStartDate(t, *seg)) {
      t.clock += std::max(seg->duration, 0.0);
      continue;
    }
    if (Error err = planSegment(t, *seg)) {
      t.toPlan.clear();
      return err;
    }
  }
  t.toPlan.clear();
  return Error();
}

double Coordinator::recordStart(const Track& t) const {
  const RecordStart& start = options_.record.start;
  const Playlist& first = *t.setup.first;
  if (start.kind == RecordStart::Kind::kStart) return t.clock;
  if (start.kind == RecordStart::Kind::kDate &&
      std::ranges::none_of(first.segments, [](const SegmentEntry& s) { return s.date.has_value(); })) {
    // A track without dates follows those with them.
    return t.clock;
  }
  const size_t index = RecordStartIndex(first, start).value_or(0);
  double at = t.clock;
  for (size_t i = 0; i < index && i < first.segments.size(); ++i) {
    at += std::max(first.segments[i].duration, 0.0);
  }
  return at;
}

bool Coordinator::beforeStartDate(Track& t, const SegmentEntry& seg) {
  const RecordStart& start = options_.record.start;
  if (start.kind != RecordStart::Kind::kDate || t.firstAt || !seg.date) return false;
  const double end = static_cast<double>(*seg.date) + std::max(seg.duration, 0.0) * 1000;
  return end <= static_cast<double>(start.date);
}

bool Coordinator::pastDuration(Track& t) {
  const std::optional<double>& duration = options_.record.duration;
  if (!duration || !t.firstAt || t.clock < *t.firstAt + *duration - kClockSlack) return false;
  // It ends as a track whose playlist ended does: the others at its
  // media time (settleEnds), what is planned still fetched and joined.
  t.full = true;
  t.planning = false;
  t.toPlan.clear();
  if (!toldFull_) {
    toldFull_ = true;
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.3f", t.clock - *t.firstAt);
    logErr.Output("recording stopped: " + std::string(seconds) +
                  " s of media recorded (-duration); finishing the segments being fetched");
  }
  return true;
}

bool Coordinator::untilPassed() const {
  if (!options_.record.until) return false;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return now.count() >= *options_.record.until;
}

Error Coordinator::planSegment(Track& t, const SegmentEntry& seg) {
  auto step = t.setup.planner->Next(seg);
  if (!step) return step.error();
  if (step->needsKey) {
    if (!t.setup.fetchKey) {
      return Error::Wrap("fetch key failed", Error::New("no way to fetch keys"));
    }
    // The key comes as an event; the loop goes on with the other tracks.
    t.keyWanted = *step->needsKey;
    t.toPlan.push_front(&seg);
    t.setup.fetchKey(*t.keyWanted);
    return Error();
  }
  const double at = t.clock;
  if (t.live && !t.firstAt) {
    t.firstAt = at;
    if (options_.record.start.kind != RecordStart::Kind::kStart && t.setup.name.empty()) {
      logger.Println("-from: the recording starts at segment " +
                     std::to_string(seg.sequenceNumber));
    }
  }
  t.clock += std::max(seg.duration, 0.0);
  if (step->map) {
    const uint64_t n = step->map->id;
    t.mapJobs.emplace(n, std::move(*step->map));
  }
  if (step->gap) {
    // The source's own gap: nothing to fetch, no place in the output.
    logErr.Output(said(t, step->segment.label() + " left out: the playlist marks it as a gap"));
    progress.Gap(t.setup.name, seg.sequenceNumber, seg.sequenceNumber,
                 "the playlist marks it as a gap");
    progress.SegmentDone();
    return Error();
  }
  if (step->leftOut) {
    // Left out on request: no place in the output, and no gap.
    ++t.leftOut;
    t.leftOutSeconds += std::max(seg.duration, 0.0);
    progress.SegmentDone();
    return Error();
  }
  const uint64_t order = t.order++;
  const uint64_t rank = rank_++;
  const int64_t map = step->mapInForce;
  if (map != t.lastPlannedMap && order > t.resumeNext) t.mapChanged = true;
  t.lastPlannedMap = map;
  if (order < t.resumeNext) {
    // In the part file already.
    progress.SegmentDone();
    return Error();
  }
  InOrderWriter* writer = t.setup.writer;
  if (writer != nullptr) {
    writer->Plan(order, seg.sequenceNumber, map, step->discontinuity);
    // The map the part file ends with need not come again, until another
    // one has come between.
    if (map >= 0 && !(map == t.resumedLastMap && !t.mapChanged)) wantMap(t, map, at, rank);
  } else if (map >= 0) {
    wantMap(t, map, at, rank);
  }
  job& j = step->segment;
  j.order = order;
  j.rank = rank;
  j.track = static_cast<size_t>(&t - tracks_.data());
  const Kept& kept = *t.setup.kept;
  if (auto it = kept.segments.find(j.id); it != kept.segments.end()) {
    progress.SegmentDone();
    if (writer != nullptr) {
      writer->StoredSegment(order, Stash::FromFile(it->second));
      drain(t);
    }
    return Error();
  }
  t.pending.push_back(Pending{std::move(j), at});
  return Error();
}

void Coordinator::wantMap(Track& t, int64_t n, double at, uint64_t rank) {
  const auto number = static_cast<uint64_t>(n);
  if (!t.mapsWanted.insert(number).second) return;
  auto it = t.mapJobs.find(number);
  if (it == t.mapJobs.end()) return;
  const Kept& kept = *t.setup.kept;
  if (kept.maps.contains(number)) {
    if (t.setup.writer != nullptr) {
      for (const StoredFile& f : kept.files) {
        if (f.kind == JobKind::kMap && f.id == number) {
          t.setup.writer->StoredMap(number, Stash::FromFile(f.size));
        }
      }
    }
  } else {
    // Before the segment that needs it: the output waits for it first.
    job j = std::move(it->second);
    j.track = static_cast<size_t>(&t - tracks_.data());
    j.rank = rank;
    t.pending.push_back(Pending{std::move(j), at});
  }
  t.mapJobs.erase(it);
}

Error Coordinator::submit() {
  while (outstanding_ < pool_.capacity()) {
    if (stop_.stop_requested() || failure_) break;
    Track* t = due();
    if (t == nullptr) break;
    if (t->pending.empty()) {
      // A download walks its playlist as its jobs go out.
      const SegmentEntry* seg = t->toPlan.front();
      t->toPlan.pop_front();
      if (Error err = planSegment(*t, *seg)) {
        t->toPlan.clear();
        return err;
      }
      continue;
    }
    if (budgetFull()) break;
    renew(*t, t->pending.front().j);
    pool_.Submit(std::move(t->pending.front().j));
    t->pending.pop_front();
    ++outstanding_;
    ++t->outstanding;
  }
  return Error();
}

bool Coordinator::budgetFull() const {
  if (options_.budget == nullptr || outstanding_ < pool_.workers()) return false;
  // What is in flight will want memory when it is done: beyond what is
  // left, the jobs wait here instead of on disk. Until a first job says
  // how large they are, each worker gets one. A stash holds whole chunks,
  // so a small segment costs the budget a chunk.
  if (storedCount_ == 0) return true;
  const uint64_t average = StashBudget::Footprint(storedBytes_ / storedCount_);
  return options_.budget->left() < (outstanding_ + 1) * average;
}

Coordinator::Track* Coordinator::due() {
  Track* best = nullptr;
  double bestAt = 0;
  for (Track& t : tracks_) {
    // A stream without room gets no more of its track until it has some:
    // the others go on meanwhile.
    if (t.setup.writer != nullptr && t.setup.writer->waiting()) continue;
    // Its URLs expired: what it would send now would only be refused.
    if (t.refreshing) continue;
    // Its next segment waits for its key.
    if (t.keyWanted && t.pending.empty()) continue;
    double at = 0;
    if (!t.pending.empty()) {
      at = t.pending.front().at;
    } else if (!t.toPlan.empty()) {
      at = t.clock;
    } else {
      continue;
    }
    if (heldBack(t, at)) continue;
    if (best == nullptr || at < bestAt) {
      best = &t;
      bestAt = at;
    }
  }
  return best;
}

bool Coordinator::heldBack(const Track& t, double at) const {
  if (!t.live) return false;
  // A recording's segment that starts after what another track has listed
  // so far waits for that track's next load.
  return std::ranges::any_of(tracks_, [&](const Track& u) {
    return &u != &t && u.live && at >= u.clock - kClockSlack;
  });
}

void Coordinator::settleEnds() {
  // A recording's track that lists no more (EXT-X-ENDLIST, its reloads
  // over) ends the others at its media time: what they list beyond it is
  // not recorded. They may still list what comes before it, for a few
  // target durations (their last loads may come later than its own).
  const bool some = std::ranges::any_of(tracks_, [](const Track& t) { return t.live && !t.planning; });
  if (!some) return;
  const auto now = std::chrono::steady_clock::now();
  if (!endingSince_) endingSince_ = now;
  double target = 0;
  for (const Track& t : tracks_) {
    if (t.live) target = std::max(target, t.setup.first->targetDuration);
  }
  const auto grace = std::chrono::duration<double>(2 * std::max(target, 1.0));
  if (now - *endingSince_ > grace) {
    for (Track& t : tracks_) t.planning = false;
  }
  for (const Track& u : tracks_) {
    if (!u.live || u.planning) continue;
    for (Track& t : tracks_) {
      if (&t == &u || !t.live) continue;
      while (!t.pending.empty() && t.pending.back().at >= u.clock - kClockSlack) {
        const job& j = t.pending.back().j;
        if (!j.isMap() && t.setup.writer != nullptr) t.setup.writer->Skip(j.order);
        t.pending.pop_back();
      }
      // What it lists from now on would start at or after that time.
      if (t.planning && t.clock >= u.clock - kClockSlack) t.planning = false;
      drain(t);
    }
  }
}

void Coordinator::handle(Event ev) {
  if (ev.kind == Event::Kind::kStored || ev.kind == Event::Kind::kFailed ||
      ev.kind == Event::Kind::kDropped) {
    Track& t = tracks_.at(ev.j.track);
    --outstanding_;
    --t.outstanding;
    if (ev.kind == Event::Kind::kStored) {
      stored(t, ev);
    } else if (ev.kind == Event::Kind::kFailed) {
      failed(t, ev);
    } else {
      if (!ev.j.isMap() && t.setup.writer != nullptr) t.setup.writer->Skip(ev.j.order);
      drain(t);
    }
    return;
  }
  Track& t = tracks_.at(ev.track);
  switch (ev.kind) {
    case Event::Kind::kReloaded:
      if (t.planning && ev.playlist) reloaded(t, std::move(ev.playlist));
      break;
    case Event::Kind::kReloadFailed:
      if (t.planning) {
        endError_ = ev.err;
        t.planning = false;
      }
      break;
    case Event::Kind::kRoom:
      drain(t);
      break;
    case Event::Kind::kRefreshed:
      refreshed(t, std::move(ev.playlist));
      break;
    case Event::Kind::kRefreshFailed:
      refreshed(t, nullptr);
      break;
    case Event::Kind::kKey:
      keyArrived(t, ev);
      break;
    default:
      break;
  }
}

void Coordinator::stored(Track& t, Event& ev) {
  const job& j = ev.j;
  storedBytes_ += ev.stash.size();
  t.storedBytes += ev.stash.size();
  ++storedCount_;
  pool_.Observe(storedBytes_ / storedCount_);
  Journal* journal = t.setup.journal;
  InOrderWriter* writer = t.setup.writer;
  if (j.isMap()) {
    if (journal != nullptr && ev.stash.inFile()) {
      journal->Add(StoredFile{JobKind::kMap, j.id, ev.stash.size()});
    }
    if (writer != nullptr) writer->StoredMap(j.id, std::move(ev.stash));
  } else {
    ++t.storedSegments;
    progress.SegmentDone();
    if (journal != nullptr && ev.stash.inFile()) {
      journal->Add(StoredFile{JobKind::kSegment, j.id, ev.stash.size()});
    }
    if (writer != nullptr) writer->StoredSegment(j.order, std::move(ev.stash));
  }
  drain(t);
}

void Coordinator::failed(Track& t, Event& ev) {
  const job& j = ev.j;
  InOrderWriter* writer = t.setup.writer;
  if (ev.err.Is(ErrCanceled)) {
    if (!j.isMap() && writer != nullptr) writer->Skip(j.order);
    return;
  }
  if (ev.err.Is(ErrUrlExpired) && t.setup.refresh) {
    expired(t, ev);
    return;
  }
  if (t.live && !j.isMap()) {
    // A recording goes on without it: a gap.
    logErr.Output(said(t, ev.err.message()));
    t.gaps.Add(j.id, j.id);
    progress.Gap(t.setup.name, j.id, j.id, ev.err.message());
    if (writer != nullptr) writer->Skip(j.order);
    drain(t);
    return;
  }
  fail(ev.err);
}

void Coordinator::expired(Track& t, Event& ev) {
  const std::string before = ev.j.url;
  renew(t, ev.j);
  if (ev.j.url != before) {
    // Sent before the latest fresh load came: that load's URL is tried,
    // and the refusal of a URL it replaced is no attempt of the job's.
    t.pending.push_front(Pending{std::move(ev.j), -kForever});
    return;
  }
  t.expired.emplace_back(std::move(ev.j), std::move(ev.err));
  if (t.refreshing || failure_) return;
  t.refreshing = true;
  t.setup.refresh();
}

void Coordinator::refreshed(Track& t, std::shared_ptr<const Playlist> pl) {
  t.refreshing = false;
  if (pl && pl->kind == PlaylistKind::kMedia) {
    t.prior = std::move(t.fresh);
    t.fresh = std::move(pl);
  }
  std::atomic<bool>& told = options_.toldRefresh != nullptr ? *options_.toldRefresh : toldRefresh_;
  if (t.fresh && !told.exchange(true)) {
    logErr.Output(said(t, kRefreshedLine));
  }
  std::vector<std::pair<job, Error>> waiting = std::move(t.expired);
  t.expired.clear();
  // Each goes back before what was planned after it, in the order they were
  // planned (a map before the segment that needs it).
  std::ranges::sort(waiting, std::greater<>(), [](const auto& w) {
    return std::make_pair(w.first.rank, w.first.isMap() ? 0 : 1);
  });
  for (auto& [j, err] : waiting) {
    if (failure_) break;
    const std::string before = j.url;
    renew(t, j);
    // The fresh load counts as an attempt.
    ++j.attemptsMade;
    if (j.url == before) {
      // No fresh URL to try: the refusal stands, as it would have. A map
      // is the run's own request, not tried again.
      if (j.isMap()) {
        fail(Error::WithCause(err.message(), ErrSegmentFailed));
        break;
      }
      // The attempt's line, as a retry would have said it.
      logErr.Output(err.message());
      j.settled = true;
    }
    t.pending.push_front(Pending{std::move(j), -kForever});
  }
  drain(t);
}

void Coordinator::keyArrived(Track& t, Event& ev) {
  if (!t.keyWanted || *t.keyWanted != ev.j.url) return;
  t.keyWanted.reset();
  // Planning stopped meanwhile (a failure, the end of the recording).
  if (t.toPlan.empty() || failure_) return;
  if (ev.err) {
    Error err = Error::Wrap("fetch key failed", ev.err);
    t.toPlan.clear();
    if (options_.live) {
      // A recording ends early, with what it has.
      if (!endError_) endError_ = err;
      t.planning = false;
    } else if (!stop_.stop_requested()) {
      // A key request cut short by a stop is not the run's failure.
      fail(err);
    }
    return;
  }
  t.setup.planner->ProvideKey(ev.j.url, ev.j.key ? *ev.j.key : std::vector<uint8_t>{});
  if (!t.live) return;  // a download plans as its jobs go out
  if (Error err = planListed(t)) {
    if (!endError_) endError_ = err;
    t.planning = false;
  }
}

void Coordinator::renew(const Track& t, job& j) const {
  if (!t.fresh || j.settled) return;
  // A map is found by its URL: that of the load it was planned from, or
  // of the fresh load before that renewed it.
  for (const Playlist* old : {t.current ? t.current.get() : t.setup.first, t.prior.get()}) {
    if (old == nullptr) continue;
    if (auto url = t.setup.planner->Relocate(j, *old, *t.fresh)) {
      j.url = std::move(*url);
      return;
    }
  }
}

void Coordinator::fail(const Error& err) {
  if (!failure_) failure_ = err;
  for (Track& t : tracks_) {
    t.pending.clear();
    t.toPlan.clear();
    t.expired.clear();
    t.planning = false;
  }
  stop_.request_stop();
}

void Coordinator::skipPending(Track& t) {
  for (const Pending& p : t.pending) {
    if (!p.j.isMap() && t.setup.writer != nullptr) t.setup.writer->Skip(p.j.order);
  }
  t.pending.clear();
  t.toPlan.clear();
}

void Coordinator::endRecording(const std::string& why) {
  for (Track& t : tracks_) t.planning = false;
  logErr.Note(why + ": finishing the " + std::to_string(outstanding_) +
                " segments being fetched; a second Ctrl-C ends at once");
  // What is queued here never reaches a worker; the workers drop what
  // they hold in their queue.
  for (Track& t : tracks_) skipPending(t);
  drainAll();
}

void Coordinator::reloaded(Track& t, std::shared_ptr<const Playlist> loaded) {
  t.current = std::move(loaded);
  const Playlist& pl = *t.current;
  t.setup.planner->Follow(pl);
  watchBacklog(t, pl);
  if (Error err = plan(t, pl, -kForever)) {
    endError_ = err;
    t.planning = false;
    return;
  }
  uint64_t total = 0;
  for (const Track& each : tracks_) total += each.order;
  progress.SetTotal(static_cast<int64_t>(total));
  if (!MayGrow(pl)) t.planning = false;
}

void Coordinator::watchBacklog(Track& t, const Playlist& pl) {
  const size_t backlog = t.pending.size() + t.outstanding;
  const auto now = std::chrono::steady_clock::now();
  if (backlog <= t.lastBacklog || backlog == 0) {
    t.growingSince.reset();
  } else if (!t.growingSince) {
    t.growingSince = now;
  } else if (!toldBehind_) {
    double window = 0;
    for (const SegmentEntry& s : pl.segments) window += s.duration;
    if (std::chrono::duration<double>(now - *t.growingSince).count() > window) {
      toldBehind_ = true;
      logErr.Output("the recording is falling behind the live edge: " + std::to_string(backlog) +
                    " segments wait; more workers (-thread) may keep up");
    }
  }
  t.lastBacklog = backlog;
}

void Coordinator::drainAll() {
  for (Track& t : tracks_) drain(t);
}

bool Coordinator::othersStarted() const {
  return std::ranges::all_of(tracks_, [](const Track& t) {
    if (t.setup.afterOthers || t.setup.writer == nullptr) return true;
    const bool over = !t.planning && t.pending.empty() && t.toPlan.empty() && t.outstanding == 0;
    return t.setup.writer->next() > 0 || over;
  });
}

void Coordinator::drain(Track& t) {
  InOrderWriter* writer = t.setup.writer;
  if (writer == nullptr || failure_) return;
  if (t.setup.afterOthers && !othersStarted()) return;
  const bool started = writer->started();
  Error err = writer->Drain();
  // The join begins with the first segment that reaches the output.
  if (!started && writer->started()) logger.Println("merging...");
  if (err) {
    fail(err.Is(ErrBrokenPipe) ? err : Error::Wrap("merge failed", err));
    return;
  }
  const uint64_t written = writer->next();
  Journal* journal = t.setup.journal;
  if (journal != nullptr && !writer->direct() && written != t.partWritten) {
    t.partWritten = written;
    // Without its check (the part file could not be read back), a part
    // line proves nothing: a -resume fetches its segments again.
    auto check = writer->Check();
    journal->SetPart(PartState{written, writer->length(), writer->lastMap(),
                               t.resumedSegments + writer->segmentsWritten(),
                               check ? std::optional(*check) : std::nullopt});
  }
  checkEnded(t);
  if (t.setup.afterOthers) return;
  // The tracks that wait for this one's first place go on once it is out.
  for (Track& other : tracks_) {
    if (other.setup.afterOthers) drain(other);
  }
}

void Coordinator::checkEnded(Track& t) {
  if (t.ended || !t.setup.ended || failure_) return;
  if (t.planning || !t.pending.empty() || !t.toPlan.empty() || t.outstanding > 0 ||
      !t.expired.empty()) {
    return;
  }
  const InOrderWriter* writer = t.setup.writer;
  if (writer != nullptr && (writer->waiting() || writer->next() != t.order)) return;
  t.ended = true;
  t.setup.ended();
}

void Coordinator::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastTick_ < options_.tick) return;
  lastTick_ = now;
  for (Track& t : tracks_) {
    if (t.setup.journal != nullptr) t.setup.journal->Flush();
  }
}

}  // namespace hlsfetch
