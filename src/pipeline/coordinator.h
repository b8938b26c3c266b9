#pragma once

// The one loop that owns a download: it plans the jobs, hands them to the
// pool, and alone reads their results, writes the output in order, keeps
// the journal, the gaps and the progress line, and decides when the run
// ends. Workers touch none of that.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hls/planner.h"
#include "hls/playlist.h"
#include "pipeline/event.h"
#include "pipeline/live.h"
#include "pipeline/pool.h"
#include "pipeline/resume.h"
#include "store/journal.h"
#include "store/output.h"
#include "store/workdir.h"

namespace hlsfetch {

// The sequence numbers a recording lacks, as ranges.
class GapList {
 public:
  void Add(uint64_t from, uint64_t to);
  bool empty() const { return gaps_.empty(); }
  // "3-4, 9", sorted and joined.
  std::string Text() const;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> gaps_;
};

struct CoordinatorOptions {
  // A recording: the playlist's reloads arrive as events, a segment that
  // fails every attempt is a gap, and `finish` ends the recording (what is
  // in flight is finished, what is queued dropped).
  bool live = false;
  std::stop_token finish{};
  // In a recording, where the lowest listed sequence number is published
  // for the workers (see WorkerOptions::listedFrom).
  std::atomic<uint64_t>* listedFrom = nullptr;
  // The memory that finished segments wait in: no more jobs are handed out
  // than it can hold (once every worker has one), so that segments wait on
  // disk only when the one whose turn it is lags. Null: no such bound.
  const StashBudget* budget = nullptr;
  // How often the journal's gathered lines are written.
  std::chrono::milliseconds tick{100};
};

class Coordinator {
 public:
  // `writer` null: nothing is joined (-nomerge). `journal` null: none is
  // kept. `kept`: what an earlier run left that this one keeps. Everything
  // must outlive the coordinator. `stop` stops the whole run: requested by
  // the coordinator at the first failure, or from outside.
  Coordinator(CoordinatorOptions options, Planner& planner, Pool& pool, Events& events,
              Journal* journal, InOrderWriter* writer, const Kept& kept, std::stop_source stop);

  // Downloads the segments of `first` (and, in a recording, of its reloads)
  // until every job has its result. Returns the run's first failure: a
  // segment or map that failed every attempt (outside a recording), a key
  // that could not be fetched, a write to the output that failed, or
  // ErrCanceled when stopped from outside. A recording that ended early
  // (a key, its reloads) is not a failure: see endError().
  [[nodiscard]] Error Run(const Playlist& first);

  // What ended a recording early, if anything.
  const Error& endError() const { return endError_; }
  const GapList& gaps() const { return gaps_; }
  // Segments stored by this run's workers, and their bytes with the maps'.
  uint64_t storedSegments() const { return storedSegments_; }
  uint64_t storedBytes() const { return storedBytes_; }
  // Places planned (segments and the gaps between them).
  uint64_t planned() const { return order_; }
  // The segments stored in all (this run's and those kept), for the hint
  // of a run that stops.
  uint64_t segmentsKept() const;

 private:
  [[nodiscard]] Error plan(const Playlist& pl);
  // Plans the segments of the current load that wait, while there is
  // room for their jobs: a long playlist is walked as it is downloaded,
  // not all at once.
  [[nodiscard]] Error fill();
  [[nodiscard]] Error planSegment(const SegmentEntry& seg);
  void wantMap(int64_t n);
  void submit();
  void handle(Event ev);
  void stored(Event& ev);
  void failed(Event& ev);
  void reloaded(std::shared_ptr<const Playlist> pl);
  void drain();
  void fail(const Error& err);
  void endRecording();
  void tick();
  void watchBacklog(const Playlist& pl);

  const CoordinatorOptions options_;
  Planner& planner_;
  Pool& pool_;
  Events& events_;
  Journal* journal_;
  InOrderWriter* writer_;
  const Kept& kept_;
  std::stop_source stop_;

  // Results taken from the channel and not yet handled.
  std::deque<Event> inbox_;
  std::deque<job> pending_;
  size_t outstanding_ = 0;
  uint64_t order_ = 0;
  uint64_t resumeNext_ = 0;
  uint64_t resumedSegments_ = 0;
  // Maps: their jobs as the planner made them, until some segment needs
  // their bytes; the ones asked for.
  std::map<uint64_t, job> mapJobs_;
  std::unordered_set<uint64_t> mapsWanted_;
  int64_t resumedLastMap_ = -1;
  bool mapChanged_ = false;
  int64_t lastPlannedMap_ = -1;

  LiveCursor cursor_;
  // The segments of the current load still to plan. A recording plans
  // each load at once (its window is short, and the planner follows the
  // newest load); a download walks its one playlist as room allows.
  std::deque<const SegmentEntry*> toPlan_;
  // The latest load of a recording, which the planner follows.
  std::shared_ptr<const Playlist> current_;
  bool planning_ = true;  // more playlists may come
  GapList gaps_;
  Error failure_;
  Error endError_;
  uint64_t storedSegments_ = 0;
  uint64_t storedBytes_ = 0;
  uint64_t storedCount_ = 0;  // jobs stored, for their average size
  uint64_t partWritten_ = UINT64_MAX;
  std::chrono::steady_clock::time_point lastTick_ = std::chrono::steady_clock::now();
  // A recording whose backlog grows: since when, and whether it was said.
  size_t lastBacklog_ = 0;
  std::optional<std::chrono::steady_clock::time_point> growingSince_;
  bool toldBehind_ = false;
};

}  // namespace hlsfetch
