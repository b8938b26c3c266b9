#pragma once

// Recording a live playlist: which segments of each load are new, and the
// thread that reloads the playlist while the recording lasts.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hls/playlist.h"
#include "pipeline/event.h"

namespace hlsfetch {

// Follows the loads of one live playlist. One thread.
class LiveCursor {
 public:
  struct Take {
    // The segments not taken before, in playlist order.
    std::vector<const SegmentEntry*> fresh;
    // Sequence numbers that left the playlist before a load listed them:
    // from, to (inclusive).
    std::vector<std::pair<uint64_t, uint64_t>> slidOut;
    // For each of slidOut, the wall-clock span it covers (milliseconds
    // since the epoch, from the end of the last segment taken to the start
    // of the next), when the segments have EXT-X-PROGRAM-DATE-TIME.
    std::vector<std::optional<std::pair<int64_t, int64_t>>> slidOutDates;
    // The media sequence started again (an encoder restart): its numbers
    // went back, with segments never seen before.
    bool restart = false;
  };
  // The first load: every segment listed is fresh. Then each segment whose
  // number follows the last one taken; a load that lists numbers already
  // taken and nothing new (a stale copy from a cache) adds nothing; a load
  // whose numbers go back with segments not seen before is a restart, and
  // those segments are fresh. The walk stops at a segment without a URI.
  // When the last segment taken and every segment listed have dates
  // (EXT-X-PROGRAM-DATE-TIME), the dates decide instead: a segment is
  // fresh when it starts past the middle of the last one taken, whatever
  // its number or URI (a restart that reuses names, numbers that jump),
  // and the numbers that the fresh ones skip are a gap only when the
  // dates skip time too.
  Take Next(const Playlist& pl);
  // The lowest sequence number the last load listed.
  uint64_t listedFrom() const { return listedFrom_; }

 private:
  bool seen(const std::string& uri) const { return recent_.contains(uri); }
  void remember(const std::string& uri);
  // Next by the segments' dates; false when they cannot tell.
  bool byDate(const std::vector<const SegmentEntry*>& listed, Take& take);
  void noteLast(const SegmentEntry& seg);
  bool started_ = false;
  uint64_t next_ = 0;
  uint64_t listedFrom_ = 0;
  // The start and end of the last segment taken, when it has a date.
  std::optional<int64_t> lastDate_;
  std::optional<int64_t> lastEnd_;
  // The URIs of the last segments taken: enough to tell a restart from a
  // stale load, bounded for a recording of many hours.
  static constexpr size_t kRemembered = 4096;
  std::deque<std::string> order_;
  std::unordered_set<std::string> recent_;
};

// Loads the playlist at a location; any thread.
using PlaylistLoader = std::function<std::expected<Playlist, Error>(const std::string&)>;

// Reloads a live playlist on a thread of its own and sends each load on
// `events` (kReloaded, for track number `track` of the run), after its target duration when the last load
// changed, after half of it when it did not (RFC 8216 6.3.4). A load that
// fails is logged ("reload playlist failed: ...") and tried again after the
// retry policy's waits (0.5 s doubling to 8 s, or what a 429 or 503 answer's
// Retry-After asks, up to a minute); once loads have
// failed for longer than 60 s or six target durations, whichever is longer,
// kReloadFailed ends the recording ("reload playlist failed: ..."); a load
// whose failure no reload cures (net/retry.h Incurable) ends it so at once,
// unlogged. Ends
// after a load that no longer grows (EXT-X-ENDLIST, VOD), or when `stop`
// or `finish` is requested; its destructor requests the end and joins.
class Reloader {
 public:
  // Starts the reloads. Errors: "start reloader: <reason>" when the system
  // gives no thread for them.
  [[nodiscard]] static std::expected<std::unique_ptr<Reloader>, Error> Start(
      PlaylistLoader load, std::string location, double targetDuration, Events& events,
      std::stop_token stop, std::stop_token finish, size_t track = 0);
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;
  ~Reloader();

  // Start's; the token keeps others out.
  struct Token {};
  Reloader(Token, PlaylistLoader load, std::string location, double targetDuration,
           Events& events, std::stop_token stop, std::stop_token finish, size_t track);

 private:
  void run(std::stop_token own);
  PlaylistLoader load_;
  std::string location_;
  double target_;
  Events& events_;
  std::stop_token stop_;
  std::stop_token finish_;
  const size_t track_;
  std::jthread thread_;
};

}  // namespace hlsfetch
