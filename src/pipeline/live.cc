/*
 * Picks the new segments out of successive loads of a live playlist, and runs the thread that
 * makes those loads. LiveCursor::Next tries the dates first and falls back on sequence numbers and
 * remembered URIs; either way the last segment taken sets the state the next call compares with,
 * so loads must be given in order. Reloader::run waits, loads and sends each playlist as an event,
 * holding no cursor itself.
 */
#include "pipeline/live.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/log.h"
#include "base/sleep.h"
#include "base/thread.h"
#include "net/retry.h"

namespace hlsfetch {

// order_ and recent_ hold the same URIs: the queue gives the age, the set the lookup. A URI seen
// again keeps its old place, so it is dropped by when it was first added.
void LiveCursor::remember(const std::string& uri) {
  if (recent_.insert(uri).second) order_.push_back(uri);
  while (order_.size() > kRemembered) {
    recent_.erase(order_.front());
    order_.pop_front();
  }
}

namespace {

// A segment's end in wall-clock time, from its date.
int64_t endOf(const SegmentEntry& seg) {
  // The clamp keeps the product within what llround can return; a duration of 2.5 gives 2500 ms, a
  // negative one 0.
  const double ms = std::clamp(seg.duration, 0.0, 1e9) * 1000;
  return *seg.date + std::llround(ms);
}

}  // namespace

// Both fields are set or cleared together. Taking an undated segment therefore sends the next load
// to the sequence numbers.
void LiveCursor::noteLast(const SegmentEntry& seg) {
  lastDate_ = seg.date;
  lastEnd_.reset();
  if (seg.date) lastEnd_ = endOf(seg);
}

// False leaves `take` untouched for Next to fill by number; true with nothing fresh is an answer
// too, a load without news.
bool LiveCursor::byDate(const std::vector<const SegmentEntry*>& listed, Take& take) {
  if (!lastDate_ || !lastEnd_) return false;
  if (!std::ranges::all_of(listed, [](const SegmentEntry* s) { return s->date.has_value(); })) {
    return false;
  }
  // Past the middle of the last one taken: clocks that stamp a segment a
  // little apart from load to load still tell it from the next.
  const int64_t middle = *lastDate_ + (*lastEnd_ - *lastDate_) / 2;
  // With the last segment at 2000 to 3000 ms the middle is 2500: the same one restamped 2200 is
  // passed over, one at 3000 is fresh.
  auto fresh = std::ranges::find_if(listed, [&](const SegmentEntry* s) { return *s->date > middle; });
  if (fresh == listed.end()) return true;
  const SegmentEntry& first = **fresh;
  if (first.sequenceNumber < next_) {
    take.restart = true;
  } else if (first.sequenceNumber > next_) {
    // Numbers that jump over time that is there are a renumbering, not
    // a gap.
    const int64_t slack = std::max<int64_t>(500, (*lastEnd_ - *lastDate_) / 2);
    // After a segment at 2000 to 3000 ms with next_ 13, number 15 at 5000 lies past 3000 + 500, so
    // 13 to 14 slid out. Number 100 at 3000 is no gap.
    if (*first.date > *lastEnd_ + slack) {
      take.slidOut.emplace_back(next_, first.sequenceNumber - 1);
      take.slidOutDates.push_back(std::pair(*lastEnd_, *first.date));
    }
  }
  for (auto it = fresh; it != listed.end(); ++it) {
    take.fresh.push_back(*it);
    // The URIs are kept here as well, for a later load without dates that has to be judged by
    // them.
    remember((*it)->uri);
  }
  noteLast(*take.fresh.back());
  return true;
}

LiveCursor::Take LiveCursor::Next(const Playlist& pl) {
  Take take;
  auto end = std::ranges::find_if(pl.segments, [](const SegmentEntry& s) { return s.uri.empty(); });
  std::vector<const SegmentEntry*> listed;
  // Take.fresh gets these pointers into `pl`, so the playlist must outlive the Take.
  for (auto it = pl.segments.begin(); it != end; ++it) listed.push_back(&*it);
  // An empty load returns before started_ is set, so the first load that lists something still
  // counts as the first.
  if (listed.empty()) return take;
  listedFrom_ = listed.front()->sequenceNumber;
  size_t from = 0;
  if (started_ && byDate(listed, take)) {
    if (!take.fresh.empty()) next_ = take.fresh.back()->sequenceNumber + 1;
    return take;
  }
  if (started_) {
    const uint64_t last = listed.back()->sequenceNumber;
    if (last < next_) {
      // Nothing new by number: a stale load, unless it holds segments
      // never seen, which means the sequence started again.
      auto fresh = std::ranges::find_if(listed, [&](const SegmentEntry* s) { return !seen(s->uri); });
      if (fresh == listed.end()) return take;
      take.restart = true;
      // Everything from the first unseen URI on is taken, even a URI seen before, and next_ then
      // follows the restarted numbers down.
      from = static_cast<size_t>(fresh - listed.begin());
    } else {
      while (from < listed.size() && listed[from]->sequenceNumber < next_) ++from;
      if (from < listed.size() && listed[from]->sequenceNumber > next_) {
        take.slidOut.emplace_back(next_, listed[from]->sequenceNumber - 1);
        std::optional<std::pair<int64_t, int64_t>> span;
        if (lastEnd_ && listed[from]->date) span = std::pair(*lastEnd_, *listed[from]->date);
        // Pushed even when empty, so that slidOutDates keeps the same indexes as slidOut.
        take.slidOutDates.push_back(span);
      }
    }
  }
  for (size_t i = from; i < listed.size(); ++i) {
    take.fresh.push_back(listed[i]);
    remember(listed[i]->uri);
  }
  if (!take.fresh.empty()) noteLast(*take.fresh.back());
  started_ = true;
  if (!take.fresh.empty()) next_ = take.fresh.back()->sequenceNumber + 1;
  return take;
}

Reloader::Reloader(Token, PlaylistLoader load, std::string location, double targetDuration,
                   Events& events, std::stop_token stop, std::stop_token finish, size_t track)
    : load_(std::move(load)), location_(std::move(location)), target_(targetDuration),
      events_(events), stop_(std::move(stop)), finish_(std::move(finish)), track_(track) {}

std::expected<std::unique_ptr<Reloader>, Error> Reloader::Start(
    PlaylistLoader load, std::string location, double targetDuration, Events& events,
    std::stop_token stop, std::stop_token finish, size_t track) {
  auto r = std::make_unique<Reloader>(Token{}, std::move(load), std::move(location),
                                      targetDuration, events, std::move(stop), std::move(finish),
                                      track);
  // The thread holds a plain pointer, which stays good because the object is on the heap and the
  // destructor joins. It gets its own stop token as an argument, since thread_ is assigned only
  // after it may be running.
  auto thread = StartThread("reloader", [p = r.get()](std::stop_token own) { p->run(own); });
  if (!thread) return std::unexpected(thread.error());
  r->thread_ = std::move(*thread);
  return r;
}

Reloader::~Reloader() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Reloader::run(std::stop_token own) {
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;
  auto lastLoad = Clock::now();
  bool changed = true;
  uint64_t lastSeq = 0;
  size_t lastCount = 0;
  bool failing = false;
  Clock::time_point failingSince{};
  int64_t failures = 0;
  double failWait = 0.5;
  // One wait ends on any of the three: the run's abort, the end of the
  // recording, or this reloader's own end.
  std::stop_source any;
  // Declared after `any`, the callbacks are destroyed before it. A stop requested earlier fires in
  // the constructor, so the first wait ends at once.
  std::stop_callback a(stop_, [&any] { any.request_stop(); });
  std::stop_callback b(finish_, [&any] { any.request_stop(); });
  std::stop_callback c(own, [&any] { any.request_stop(); });
  while (true) {
    const double target = target_ > 0 ? target_ : 1.0;
    double wait = changed ? target : target / 2;
    if (failing) wait = failWait;
    // Counted from the start of the last load: with a target of 6 s, a load that took 2 s leaves 4
    // s to wait, or 1 s if it brought nothing new.
    const auto due = lastLoad + std::chrono::duration_cast<Clock::duration>(Seconds(wait));
    if (!SleepFor(due - Clock::now(), any.get_token())) return;
    lastLoad = Clock::now();
    auto next = load_(location_);
    // A load that finishes after the end was requested is dropped, not sent.
    if (any.stop_requested()) return;
    if (!next) {
      // A failure that no reload cures (a certificate, a 403) ends the
      // recording now rather than after a minute of the same answer.
      const bool incurable = Incurable(next.error());
      if (!incurable) logErr.Output("reload playlist failed: " + next.error().message());
      if (!failing) {
        failing = true;
        failingSince = Clock::now();
      }
      // A target of 6 s gives the 60 s minimum, one of 15 s gives 90 s. The time runs from the
      // first failure in a row; one good load clears it.
      const double limit = std::max(60.0, 6 * target);
      if (incurable || Seconds(Clock::now() - failingSince).count() > limit) {
        Event ev;
        ev.kind = Event::Kind::kReloadFailed;
        ev.track = track_;
        ev.err = Error::Wrap("reload playlist failed", next.error());
        events_.Send(std::move(ev));
        return;
      }
      // The waits of the retry policy, Retry-After included.
      const RetryDecision again = RetryPolicy(next.error(), failures++, INT64_MAX);
      failWait = std::chrono::duration<double>(again.wait).count();
      continue;
    }
    failing = false;
    failures = 0;
    const uint64_t seq = next->segments.empty() ? 0 : next->segments.back().sequenceNumber;
    // The count is compared too, as segments can leave the front while the last number stays.
    changed = seq != lastSeq || next->segments.size() != lastCount;
    lastSeq = seq;
    lastCount = next->segments.size();
    if (next->targetDuration > 0) target_ = next->targetDuration;
    // Read before the playlist is moved into the event; the final load is still sent before the
    // thread ends.
    const bool grows = MayGrow(*next);
    Event ev;
    ev.kind = Event::Kind::kReloaded;
    ev.track = track_;
    ev.playlist = std::make_shared<const Playlist>(std::move(*next));
    events_.Send(std::move(ev));
    if (!grows) return;
  }
}

}  // namespace hlsfetch
