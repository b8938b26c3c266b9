#pragma once

#include <cstdint>
#include <expected>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.h"
#include "http.h"
#include "playlist.h"
#include "queue.h"

namespace hlsfetch {

// One resource to store: a media segment or an initialisation section (a
// map), where from, and how to decrypt it. The key and IV buffers are shared
// between jobs and never changed once handed out.
struct job {
  uint64_t id = 0;  // media sequence number; for a map, the map's number
  std::string url;
  std::shared_ptr<const std::vector<uint8_t>> key;  // null or empty: clear
  std::shared_ptr<const std::vector<uint8_t>> iv;   // 16 bytes when key set
  bool isMap = false;
  // Only these bytes of the resource (a sub-range segment or map).
  std::optional<ByteSpan> range;
  bool hasKey() const { return key && !key->empty(); }
  // How messages name the job: "seg <id>" or "map <id>".
  std::string label() const;
  // Where the job is stored: tempFilePath(id), or mapFilePath(id) for a map.
  std::string tempPath() const;
};

// An initialisation section's place in the output: the temporary file of
// map number `map` goes right before the segment at index `before` of the
// merge's seqIDs.
struct MapPlacement {
  size_t before = 0;
  uint64_t map = 0;
  bool operator==(const MapPlacement&) const = default;
};

// Downloads every segment of `pl` with flagThread workers (at least one)
// and, unless flagNoMerge, joins them into flagOutput. The walk stops at the
// end of the list or at the first segment without a URI. Errors: "fetch key
// failed: ..." (returned at once: the workers are left running and the
// caller must end the process) or "merge failed: ...". A segment that fails
// every attempt ends the process from inside its worker. Main thread only.
[[nodiscard]] Error download(const Playlist& pl);

// The body of worker number `id`: makes its own HTTP client, takes jobs until
// `jobs` is closed and empty, then counts down `wg` once. Each job gets
// flagRetry + 1 attempts (none when flagRetry is negative); when all fail,
// the process ends with "seg %d failed after %d retries".
void dlWorker(int id, Queue<job>& jobs, std::latch& wg);

// Joins the temporary files of `seqIDs`, in order, into flagOutput, with
// the maps of `maps` (in ascending `before` order) each in front of its
// segment, and removes each file once copied for the last time (a map that
// comes back after another one is copied again). Errors: "create file
// error: ...", "open temp file error: ...", "write to merged file error:
// ...". Nothing is undone after a failure: the output keeps what was
// copied, and the temporary files not yet copied stay where they are.
[[nodiscard]] Error merge(std::span<const uint64_t> seqIDs,
                         std::span<const MapPlacement> maps = {});

// The temporary file of segment `id`: flagTmpDir joined with the id's bits
// read as a signed decimal, followed by ".tmp".
std::string tempFilePath(uint64_t id);

// The temporary file of map number `n`: flagTmpDir joined with
// "map-<n>.tmp", a name no segment's file can have.
std::string mapFilePath(uint64_t n);

// Where a playlist URI is fetched from, given the base URL. An absolute
// http(s) URL stands as it is. Against an http(s) base, a root-relative
// ("/a/s.ts") or scheme-relative ("//h/s.ts") URI is resolved against the
// base's scheme and host, and every result is a URL: characters a URL cannot
// hold are percent-encoded, so a remote playlist never names a local file.
// Anything else is base + uri as plain text. Pure; any thread.
std::string resolveUri(std::string_view base, std::string_view uri);

// The key state of the walk over the playlist.
struct KeyState {
  std::shared_ptr<const std::vector<uint8_t>> lastKey;  // null: no key
  std::shared_ptr<const std::vector<uint8_t>> lastIV;   // null: none given
  // The playlist's key record that set the two, when one did.
  std::optional<KeyEntry> record;
};

// The state the walk starts from: customKey as the key, no explicit IV.
KeyState initialKeyState();

// Updates `state` from `seg`'s key record (fetching an AES-128 key from its
// URI, resolved against flagBaseURL) and builds the segment's job, without
// its byte range. Logs "downloading key from: ..." and "key received" on
// logger, and on logErr a bad IV and "unsupported encryption method %s:
// segments stored as received" for a METHOD other than AES-128 and NONE.
// Errors: "fetch key failed: ...".
[[nodiscard]] std::expected<job, Error> nextJob(KeyState& state,
                                                const SegmentEntry& seg);

// The walk over one playlist's segments, in order: the jobs to queue for
// each and the shape of the output.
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
  // Starts from initialKeyState(); `pl` must outlive the planner.
  explicit Planner(const Playlist& pl);

  struct Step {
    std::optional<job> map;  // a map to fetch first
    job segment;
  };
  // The jobs for the next segment of the playlist. Errors: "fetch key
  // failed: ..." (for a segment's key or a map's).
  [[nodiscard]] std::expected<Step, Error> Next(const SegmentEntry& seg);

  // The segments' ids in playlist order, and where the maps go among them.
  const std::vector<uint64_t>& seqIDs() const { return seqIDs_; }
  const std::vector<MapPlacement>& maps() const { return placements_; }

 private:
  [[nodiscard]] std::expected<job, Error> mapJob(const MapEntry& m, uint64_t n,
                                                 const KeyState& before,
                                                 const SegmentEntry& seg);
  std::optional<ByteSpan> spanOf(const std::string& url,
                                 const std::optional<ByteRange>& range);

  const Playlist& pl_;
  KeyState keys_;
  std::vector<uint64_t> seqIDs_;
  std::vector<MapPlacement> placements_;
  // Distinct maps by resolved URL and span, to their numbers.
  std::map<std::tuple<std::string, int64_t, int64_t>, uint64_t> mapNumbers_;
  // Where the last sub-range of each resource ended.
  std::map<std::string, int64_t> rangeEnds_;
  int64_t currentMap_ = -1;  // the map number in force, -1 for none
  int currentMapIndex_ = -1;  // its index in pl.maps
};

// The 16 bytes of an AES-128 key at `location`: fetched with httpGet when it
// is a URL (any status but 2xx fails), else read from the local file. The
// first 16 bytes count; fewer fail. Errors are not wrapped.
[[nodiscard]] std::expected<std::vector<uint8_t>, Error> fetchKey(
    const std::string& location);

}  // namespace hlsfetch
