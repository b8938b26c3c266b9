#pragma once

// The walk over a media playlist: which resources to store (segments and
// initialisation sections), where each comes from, and how to decrypt it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "hls/job.h"
#include "hls/playlist.h"

namespace hlsfetch {

// What the walk reads of the settings.
struct PlanOptions {
  std::string baseURL;             // normalised: empty or ending in "/"
  // The playlist's http(s) URL when relative URIs resolve against it (as
  // RFC 3986 says); empty when they are joined to baseURL as text (a local
  // playlist, or -baseurl given).
  std::string playlistURL;
  std::vector<uint8_t> customKey;  // -key: empty, or 16 bytes for every segment
  bool raw = false;                // -raw: the playlist's keys are not used
  bool noAds = false;              // -noads: the segments of ad breaks are left out
  // -drop: true for a segment URI (as written) to leave out; empty: none.
  // `dropPattern` is its text as given, which StreamIdentity counts.
  std::function<bool(std::string_view uri)> drop;
  std::string dropPattern;
};

// Fetches the 16 bytes of an AES-128 key at a location. Errors are not
// wrapped; the planner adds "fetch key failed". Null: the planner fetches
// nothing itself, and asks for each key through Next (see Step::needsKey).
using KeyFetcher =
    std::function<std::expected<std::vector<uint8_t>, Error>(const std::string& location)>;

// The key state of the walk.
struct KeyState {
  std::shared_ptr<const std::vector<uint8_t>> lastKey;  // null: no key
  std::shared_ptr<const std::vector<uint8_t>> lastIV;   // null: none given
  // The playlist's key record that set the two, when one did.
  std::optional<KeyEntry> record;
};

// The walk over one playlist's segments, in order: the jobs to queue for
// each and the shape of the output. One thread.
//
// Keys: a segment's key record (unless -raw or -key) sets the key in force
// (fetched for METHOD=AES-128; none for any other method, with "unsupported
// encryption method %s: segments stored as received" on logErr unless it is
// NONE) and the explicit IV in force ("bad iv, continue with sequence id
// based iv" on logErr when it is not a hexadecimal integer of at most 32
// significant digits; fewer digits are zero-padded on the left); a segment without an
// explicit IV gets its sequence-number IV. Keys are fetched again at every
// record, with "downloading key from: <uri>" and "key received" on logger;
// a record without a URI fails ("fetch key failed: key tag has no URI").
// Under -key the key is that one for every segment, while the records'
// explicit IVs still apply (unless -raw: then no record is looked at).
//
// Byte ranges: a range without an offset starts where the previous range of
// the same resource ended (or, for the first one, where the map's range of
// that resource ends, else at 0); a map's range without an offset starts
// at 0. Maps: each distinct map (resolved URL and range) is one job, made
// at the first segment it applies to and queued before that segment's job;
// it is placed in the output before every segment where the map in force
// differs from the previous segment's. A map under an AES-128 key record
// (the key tag stands before the map tag) is decrypted with that record's
// key and IV, or without an IV with the sequence-number IV of the first
// segment it applies to; a map under -key is decrypted with that key when
// its record says AES-128. Other maps are stored as received.
class Planner {
 public:
  // `pl` must outlive the planner, or until Follow names another.
  Planner(const Playlist& pl, PlanOptions options, KeyFetcher fetchKey);

  // The walk goes on in `pl`, a later load of the same media playlist (a
  // live one): the segments given to Next from now on are `pl`'s, and the
  // state of the walk carries over (the key and IV in force, the map in
  // force, where each resource's last sub-range ended), so that a segment
  // under a tag of an earlier load is treated as that load said. A map
  // already stored is not fetched again. `pl` must outlive the planner, or
  // until Follow names another.
  void Follow(const Playlist& pl);

  struct Step {
    std::optional<job> map;  // a map to fetch first
    job segment;
    // The number of the map in force for the segment (-1: none). The
    // output holds it before the segment whenever the map written last
    // differs.
    int64_t mapInForce = -1;
    // The playlist marks the segment as a gap (EXT-X-GAP): its job must not
    // be queued, and it has no place in the output. The walk went over it all
    // the same (its key record, map and byte range count for the segments
    // after it); a map in `map` is one those need.
    bool gap = false;
    // Left out on request (-noads, -drop): like a gap, without being one,
    // and no failure. The segment after such a hole starts a new stretch.
    bool leftOut = false;
    // A new stretch of media starts with the segment: an
    // EXT-X-DISCONTINUITY stood before it, or segments before it were left
    // out. The output's timeline mends the jump there.
    bool discontinuity = false;
    // Without a KeyFetcher: the walk stopped before the segment, and went
    // over nothing of it, for the key at this location (its record's URI
    // resolved; "downloading key from: <uri>" said). Once ProvideKey gave
    // it, Next is called again with the same segment. The other fields are
    // then not set.
    std::optional<std::string> needsKey;
  };
  // The jobs for the next segment of the playlist. Errors: "fetch key
  // failed: ..." (for a segment's key or a map's).
  [[nodiscard]] std::expected<Step, Error> Next(const SegmentEntry& seg);

  // The key Next asked for (Step::needsKey), fetched, with "key received"
  // on logger. It serves the next Next alone: a later record fetches its
  // key again, as a blocking walk would.
  void ProvideKey(const std::string& location, std::vector<uint8_t> key);

  // Where job `j`, planned from `old`, is read from in `fresh`, a later
  // load of the same playlist (signed URLs that expired): a segment is the
  // one of the same media sequence number, or, when the two loads number
  // their segments differently, the one at the same place; a map the one
  // at the same place among the maps. Its URL for the rest of the job
  // (key, IV, range) stays. None when `fresh` does not list it.
  [[nodiscard]] std::optional<std::string> Relocate(const job& j, const Playlist& old,
                                                    const Playlist& fresh) const;

 private:
  [[nodiscard]] std::expected<job, Error> segmentJob(const SegmentEntry& seg);
  [[nodiscard]] std::expected<job, Error> mapJob(const MapEntry& m, uint64_t n,
                                                 const KeyState& before,
                                                 const SegmentEntry& seg);
  [[nodiscard]] std::expected<std::shared_ptr<const std::vector<uint8_t>>, Error>
  recordKey(const KeyEntry& k);
  // Without a KeyFetcher: the record whose key Next(seg) would fetch and
  // was not provided yet; null when none.
  const KeyEntry* missingKey(const SegmentEntry& seg) const;
  // Where a URI of the playlist is read from.
  std::string locate(std::string_view uri) const;
  // Sets the explicit IV in force from a key record's IV text.
  void updateIV(const std::string& ivText);
  std::optional<ByteSpan> spanOf(const std::string& url,
                                 const std::optional<ByteRange>& range);
  // Remembers where a resource's last sub-range ended.
  void setRangeEnd(const std::string& url, int64_t end, bool onlyIfNew);

  const Playlist* pl_;
  const PlanOptions options_;
  const PlaylistLocator locator_;
  const KeyFetcher fetchKey_;
  KeyState keys_;
  // The keys provided for the segment Next stopped at, by location.
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> provided_;

  // Per resource and per distinct map: when it was last used (a count of
  // Next calls), so that only the most recent kRemembered stay. A sub-range
  // continues the previous segment's, and a map comes back after a few
  // others at most; a live stream that names new ones for hours must not
  // grow these maps.
  static constexpr size_t kRemembered = 256;
  struct RangeEnd {
    int64_t end = 0;
    uint64_t used = 0;
  };
  struct MapNumber {
    uint64_t number = 0;
    uint64_t used = 0;
  };
  uint64_t tick_ = 0;
  // Distinct maps by resolved URL and span, to their numbers.
  std::map<std::tuple<std::string, int64_t, int64_t>, MapNumber> mapNumbers_;
  uint64_t nextMapNumber_ = 0;
  // Where the last sub-range of each resource ended.
  std::map<std::string, RangeEnd> rangeEnds_;
  int64_t currentMap_ = -1;   // the map number in force, -1 for none
  // Its index in pl_->maps; kMapUnknown after Follow, when the index of the
  // new playlist is still to be matched.
  static constexpr int kMapUnknown = -2;
  int currentMapIndex_ = -1;
  // Segments were left out since the last one kept.
  bool afterHole_ = false;
};

// The identity of what a run of `pl` stores, for the journal that lets a
// later run resume it: the playlist's `location`, then, for each segment
// (up to the first one without a URI), its media sequence number, where it
// comes from, its byte range, the key record and explicit IV in force and
// its map, its duration and whether a discontinuity stands before it, and
// the target duration, with the options that change what is stored
// (-key, -raw, -noads, -drop).
// Queries, fragments and user information of http(s) locations are left
// out: a CDN signs every fetch of a playlist with new tokens, and the same
// stream must still be recognised. One line of text: a digest, a space and
// `location` as shown (control bytes escaped).
[[nodiscard]] std::string StreamIdentity(const Playlist& pl, const PlanOptions& options,
                                         std::string_view location);

}  // namespace hlsfetch
