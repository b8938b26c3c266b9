#pragma once

// The one loop that owns a run: every playlist it downloads (the chosen
// variant, each audio rendition, each subtitle rendition, once or as a
// recording) is a track of it. It plans the jobs of every track, hands them
// to the one pool, and alone reads their results, writes each track's
// output in order, keeps the journals, the gaps and the progress line, and
// decides when the run ends. Workers, reloaders and the streams the tracks
// write into talk only to it, through the run's Events; nothing it calls
// waits on the network or on a stream that has no room.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "hls/window.h"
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
  // A recording: each track whose first load may grow gets its reloads as
  // events, a segment that fails every attempt is a gap, and `finish` ends
  // the recording (what is in flight is finished, what is queued dropped).
  bool live = false;
  std::stop_token finish{};
  // Where a recording's tracks start (record.start: the oldest listed
  // segment, the live edge, N segments before it, the segment a date falls
  // in, each track's in step with the others: the latest of them), the
  // media it takes (record.duration: a track plans no segment that starts
  // once that much of it is planned, and ends as one whose playlist ended
  // does, the others at its media time), and the wall-clock time at which
  // it ends (record.until: as `finish` ends it, with a line of its own).
  RecordLimits record{};
  // For the one-track constructor: TrackSetup::listedFrom.
  std::atomic<uint64_t>* listedFrom = nullptr;
  // The memory that finished segments of every track wait in: no more
  // jobs are handed out than it can hold (once every worker has one), so
  // that segments wait on disk only when the one whose turn it is lags.
  // Null: no such bound.
  const StashBudget* budget = nullptr;
  // Whether the run said that it loaded a playlist again for fresh URLs,
  // shared with the run's other fresh loads (a key's): the line comes
  // once. Null: the coordinator's own.
  std::atomic<bool>* toldRefresh = nullptr;
  // How often the journals' gathered lines are written.
  std::chrono::milliseconds tick{100};
};

// One playlist of a run and where its segments go. What it points at must
// outlive the coordinator.
struct TrackSetup {
  Planner* planner = nullptr;
  const Playlist* first = nullptr;  // its first load
  Journal* journal = nullptr;       // null: none is kept
  InOrderWriter* writer = nullptr;  // null: nothing is joined (-nomerge)
  const Kept* kept = nullptr;       // what an earlier run left that this one keeps
  // In a recording, where the lowest listed sequence number is published
  // for the workers (see WorkerOptions::listedFrom).
  std::atomic<uint64_t>* listedFrom = nullptr;
  // How its lines name it: "" for the run's first track (the video, whose
  // lines are as a run of one playlist has them), else its label (`audio
  // "English"`), which goes before them.
  std::string name;
  // Its writer starts only once every track without this flag has the
  // first place of its output done (subtitles, timed against the video's
  // first picture, which their joiner reads from the video's file).
  bool afterOthers = false;
  // Asks for a fresh load of the playlist, from the URL the run was given
  // (its segment URLs expired: see WorkerOptions::renewUrls); the load
  // comes back as an Event of kind kRefreshed or kRefreshFailed for the
  // track. Must not block. Null: the playlist is never loaded again so.
  std::function<void()> refresh;
  // Asks for the key at `location` that its planner (one without a
  // KeyFetcher) needs before its next segment; the answer comes back as an
  // Event of kind kKey for the track. Must not block: the track plans no
  // further until then, the others go on.
  std::function<void(const std::string& location)> fetchKey;
  // Called once, when the track's last place went to its writer: a stream
  // fed by it is closed then, so that nothing reading it waits for more.
  std::function<void()> ended;
};

// A line about one track of a run: after its name ("audio \"English\":
// ..."), or as it is for a track without one (the video's).
std::string TrackLine(const std::string& name, const std::string& line);

// The line said the first time a run loads a playlist again for URLs that
// expired.
inline constexpr const char* kRefreshedLine =
    "segment URLs expired: the playlist was loaded again for fresh ones";

class Coordinator {
 public:
  // `stop` stops the whole run: requested by the coordinator at the first
  // failure, or from outside. Every track needs a planner and a first load.
  Coordinator(CoordinatorOptions options, std::vector<TrackSetup> tracks, Pool& pool,
              Events& events, std::stop_source stop);
  // A run of one playlist, whose first load Run(first) is given. `writer`
  // null: nothing is joined (-nomerge). `journal` null: none is kept.
  Coordinator(CoordinatorOptions options, Planner& planner, Pool& pool, Events& events,
              Journal* journal, InOrderWriter* writer, const Kept& kept, std::stop_source stop);

  // Downloads the segments of every track's first load (and, in a
  // recording, of its reloads) until every job has its result and every
  // stored segment went to its writer. Jobs go out so that the tracks
  // advance together in media time: the next is always of the track whose
  // next segment starts earliest (on a clock that counts each track's
  // durations from its start, a recording's tracks from the live edge of
  // their first loads), never of a track whose stream has no room, and in
  // a recording never of a track whose next segment starts at or after
  // the end of what another track has listed so far: the tracks of a
  // recording stay within one segment of each other, and one that ends
  // (EXT-X-ENDLIST, its reloads failing) ends the others at its media time
  // (they may list what comes before it for two target durations more).
  // Returns the run's
  // first failure: a segment or map that failed every attempt (outside a
  // recording), a key that could not be fetched, a write to an output that
  // failed, or ErrCanceled when stopped from outside. A recording that
  // ended early (a key, its reloads) is not a failure: see endError().
  [[nodiscard]] Error Run();
  [[nodiscard]] Error Run(const Playlist& first);

  size_t tracks() const { return tracks_.size(); }
  // What ended a recording early, if anything.
  const Error& endError() const { return endError_; }
  const GapList& gaps(size_t track = 0) const { return tracks_.at(track).gaps; }
  // Segments stored by this run's workers, and their bytes with the maps'.
  uint64_t storedSegments(size_t track = 0) const { return tracks_.at(track).storedSegments; }
  uint64_t storedBytes(size_t track = 0) const { return tracks_.at(track).storedBytes; }
  // Places planned (segments and the gaps between them).
  uint64_t planned(size_t track = 0) const { return tracks_.at(track).order; }
  // The segments stored in all (this run's and those kept), for the hint
  // of a run that stops.
  uint64_t segmentsKept(size_t track = 0) const;

 private:
  // A planned job that waits to be handed out, and where it starts on the
  // run's media clock.
  struct Pending {
    job j;
    double at = 0;
  };
  struct Track {
    TrackSetup setup;
    bool live = false;      // its playlist may grow: reloads come
    bool planning = false;  // more loads may come
    LiveCursor cursor;
    // The segments of the current load still to plan. A recording plans
    // each load at once (its window is short, and the planner follows the
    // newest load); a download walks its one playlist as jobs go out.
    std::deque<const SegmentEntry*> toPlan;
    std::shared_ptr<const Playlist> current;  // the latest load, which the planner follows
    std::deque<Pending> pending;
    size_t outstanding = 0;
    // Where its next planned segment starts on the run's media clock.
    double clock = 0;
    // Maps: their jobs as the planner made them, until some segment needs
    // their bytes; the ones asked for.
    std::map<uint64_t, job> mapJobs;
    std::unordered_set<uint64_t> mapsWanted;
    uint64_t order = 0;
    uint64_t resumeNext = 0;
    uint64_t resumedSegments = 0;
    int64_t resumedLastMap = -1;
    bool mapChanged = false;
    int64_t lastPlannedMap = -1;
    // Jobs whose URLs expired, with their failures, until a fresh load of
    // the playlist renews them; whether one was asked for; the latest.
    std::vector<std::pair<job, Error>> expired;
    bool refreshing = false;
    // The key its planner waits for before the segment at the front of
    // toPlan, asked for with setup.fetchKey.
    std::optional<std::string> keyWanted;
    std::shared_ptr<const Playlist> fresh;
    std::shared_ptr<const Playlist> prior;  // the fresh load before it
    GapList gaps;
    // Segments left out on request (-noads, -drop), and their seconds.
    uint64_t leftOut = 0;
    double leftOutSeconds = 0;
    uint64_t storedSegments = 0;
    uint64_t storedBytes = 0;
    uint64_t partWritten = UINT64_MAX;
    bool ended = false;  // setup.ended was called
    // Where its first planned segment starts on the media clock, once
    // one is planned (-duration counts from it).
    std::optional<double> firstAt;
    // -duration: it holds all the media the recording takes.
    bool full = false;
    // A recording whose backlog grows: since when.
    size_t lastBacklog = 0;
    std::optional<std::chrono::steady_clock::time_point> growingSince;
  };

  void start();
  // Takes what `pl` lists that `t` has not taken yet, leaving out the
  // segments that end at or before `from` on the media clock; a
  // recording's track plans them at once.
  [[nodiscard]] Error plan(Track& t, const Playlist& pl, double from);
  // A recording's track plans what it took at once, until a key is wanted.
  [[nodiscard]] Error planListed(Track& t);
  // Plans `seg`, or, when its key must be fetched first, asks for it and
  // puts `seg` back at the front of toPlan.
  [[nodiscard]] Error planSegment(Track& t, const SegmentEntry& seg);
  // The key `t` waited for came (or failed): planning goes on from the
  // segment it stopped at.
  void keyArrived(Track& t, Event& ev);
  void wantMap(Track& t, int64_t n, double at, uint64_t rank);
  // Plans and hands out jobs while the pool has room for them.
  [[nodiscard]] Error submit();
  // The track whose next job is due: the earliest in media time of those
  // that may go on now; null for none.
  Track* due();
  bool heldBack(const Track& t, double at) const;
  bool budgetFull() const;
  void handle(Event ev);
  void stored(Track& t, Event& ev);
  void failed(Track& t, Event& ev);
  void reloaded(Track& t, std::shared_ptr<const Playlist> pl);
  // A job's URL expired: it waits for a fresh load of its playlist.
  void expired(Track& t, Event& ev);
  void refreshed(Track& t, std::shared_ptr<const Playlist> pl);
  // The URL the latest fresh load gives `j`, when one came.
  void renew(const Track& t, job& j) const;
  void drain(Track& t);
  void drainAll();
  bool othersStarted() const;
  void checkEnded(Track& t);
  void fail(const Error& err);
  void endRecording(const std::string& why);
  // -from: where the recording of `t` starts on the media clock.
  double recordStart(const Track& t) const;
  // -from a date, -duration: whether `seg`, next of `t`, is left out, and
  // whether the track ends before it.
  bool beforeStartDate(Track& t, const SegmentEntry& seg);
  bool pastDuration(Track& t);
  bool untilPassed() const;
  void settleEnds();
  void skipPending(Track& t);
  void tick();
  void watchBacklog(Track& t, const Playlist& pl);
  bool busy() const;
  // "<line>", or "<name>: <line>" for a track with a name.
  static std::string said(const Track& t, const std::string& line);

  const CoordinatorOptions options_;
  std::vector<Track> tracks_;
  Pool& pool_;
  Events& events_;
  std::stop_source stop_;
  // The Kept of a run of one playlist (the one-track constructor).
  const Kept noneKept_;

  // Results taken from the channel and not yet handled.
  std::deque<Event> inbox_;
  size_t outstanding_ = 0;
  uint64_t rank_ = 0;
  Error failure_;
  Error endError_;
  uint64_t storedBytes_ = 0;  // of every track, for the jobs' average size
  uint64_t storedCount_ = 0;
  bool toldBehind_ = false;
  std::atomic<bool> toldRefresh_{false};
  bool toldFull_ = false;
  // Since when a track of the recording lists no more.
  std::optional<std::chrono::steady_clock::time_point> endingSince_;
  std::chrono::steady_clock::time_point lastTick_ = std::chrono::steady_clock::now();
};

}  // namespace hlsfetch
