
#include "hls/planner.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <utility>

#include "base/file.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/url.h"

namespace hlsfetch {

namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<const Bytes> sequenceIV(uint64_t id) {
  Bytes iv(16, 0);
  for (int i = 15; i >= 8; --i) {
    iv[i] = static_cast<uint8_t>(id & 0xff);
    id >>= 8;
  }
  return std::make_shared<const Bytes>(std::move(iv));
}

// The explicit IV of a key record: a hexadecimal integer ("0x" or "0X" and
// its digits, or the digits alone) that fits in 128 bits. Fewer digits are
// the same number, so they fill the IV from the right; leading zeros do not
// count against the 32. Nothing when the text is empty or not such a number.
std::shared_ptr<const Bytes> decodeIV(std::string_view text) {
  if (text.empty()) return nullptr;
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty()) return nullptr;
  const size_t significant = text.find_first_not_of('0');
  std::string_view digits =
      significant == std::string_view::npos ? std::string_view() : text.substr(significant);
  if (digits.size() > 32) return nullptr;
  std::string padded(32 - digits.size(), '0');
  padded += digits;
  auto iv = DecodeHex(padded);
  if (!iv || iv->size() != 16) return nullptr;
  return std::make_shared<const Bytes>(std::move(*iv));
}

// Fills 16 bytes from the start of `src`, as a key.

// FNV-1a, 64 bits: a digest to tell streams apart, not to resist anyone.
class Digest {
 public:
  void Add(std::string_view field) {
    // Each field's length first, so that moving text between neighbouring
    // fields changes the digest.
    AddNumber(field.size());
    for (char c : field) mix(static_cast<uint8_t>(c));
  }
  void AddNumber(uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) mix(static_cast<uint8_t>(v & 0xff));
  }
  void AddRange(const std::optional<ByteRange>& r) {
    AddNumber(r ? 1 : 0);
    if (!r) return;
    AddNumber(static_cast<uint64_t>(r->length));
    AddNumber(r->offset ? static_cast<uint64_t>(*r->offset) : UINT64_MAX);
  }
  std::string Hex() const {
    std::vector<uint8_t> bytes;
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(h_ >> (8 * i)));
    return EncodeHex(bytes);
  }

 private:
  void mix(uint8_t b) {
    h_ ^= b;
    h_ *= 0x100000001b3ULL;
  }
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

// A location as the stream's identity sees it: an http(s) URL without its
// query, fragment and user information; a local path as it is.
std::string identityOf(std::string_view location) {
  if (!IsHttpUrl(location)) return std::string(location);
  location = location.substr(0, location.find_first_of("?#"));
  std::string out(location);
  if (size_t authority = out.find("//"); authority != std::string::npos) {
    size_t end = out.find('/', authority + 2);
    size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at > authority) out.erase(authority + 2, at - authority - 1);
  }
  return out;
}

}  // namespace

std::string StreamIdentity(const Playlist& pl, const PlanOptions& options,
                           std::string_view location) {
  Digest d;
  const std::string where = identityOf(location);
  d.Add(where);
  if (!IsHttpUrl(location)) {
    // Relative local paths name other files from another directory.
    std::error_code ec;
    d.Add(Utf8Path(std::filesystem::current_path(ec)));
  }
  d.AddNumber(options.raw ? 1 : 0);
  // What is left out moves every later segment's place in the output.
  if (options.noAds || !options.dropPattern.empty()) {
    d.AddNumber(options.noAds ? 1 : 0);
    d.Add(options.dropPattern);
  }
  d.Add(std::string_view(reinterpret_cast<const char*>(options.customKey.data()),
                         options.customKey.size()));
  // Resolved as the walk resolves them, so that -baseurl counts.
  auto locate = [&](std::string_view uri) {
    return identityOf(LocateInPlaylist(options.playlistURL, options.baseURL, uri));
  };
  auto addKey = [&](const std::optional<KeyEntry>& k) {
    d.AddNumber(k ? 1 : 0);
    if (!k) return;
    d.Add(k->method);
    d.Add(k->uri.empty() ? std::string() : locate(k->uri));
    d.Add(k->ivText);
  };
  // What the playlist lists besides its locations tells two streams apart
  // whose URLs differ only in their queries (two renditions of one
  // program: "?v=720", "?v=1080"): their durations and where they break.
  d.AddNumber(static_cast<uint64_t>(std::llround(pl.targetDuration * 1e6)));
  for (const SegmentEntry& seg : pl.segments) {
    if (seg.uri.empty()) break;
    d.AddNumber(seg.sequenceNumber);
    d.Add(locate(seg.uri));
    d.AddNumber(static_cast<uint64_t>(std::llround(seg.duration * 1e6)));
    d.AddNumber(seg.discontinuity ? 1 : 0);
    d.AddRange(seg.byteRange);
    addKey(seg.keyInfo ? std::optional<KeyEntry>(*seg.keyInfo) : std::nullopt);
    const MapEntry* map = nullptr;
    if (seg.mapIndex >= 0 && static_cast<size_t>(seg.mapIndex) < pl.maps.size()) {
      map = &pl.maps[static_cast<size_t>(seg.mapIndex)];
    }
    d.AddNumber(map ? 1 : 0);
    if (map) {
      d.Add(locate(map->uri));
      d.AddRange(map->byteRange);
      addKey(map->key);
    }
  }
  std::string shown;
  for (char c : where) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '%') {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      shown += '%';
      shown += kDigits[static_cast<unsigned char>(c) >> 4];
      shown += kDigits[c & 15];
    } else {
      shown += c;
    }
  }
  return d.Hex() + " " + shown;
}

std::string job::label() const {
  return (isMap() ? "map " : "seg ") + std::to_string(id);
}

Planner::Planner(const Playlist& pl, PlanOptions options, KeyFetcher fetchKey)
    : pl_(&pl),
      options_(std::move(options)),
      locator_(options_.playlistURL, options_.baseURL),
      fetchKey_(std::move(fetchKey)) {
  if (!options_.customKey.empty()) {
    keys_.lastKey = std::make_shared<const Bytes>(options_.customKey);
  }
}

// Fetches the key of an AES-128 record, with the lines the walk logs.
std::expected<std::shared_ptr<const Bytes>, Error> Planner::recordKey(const KeyEntry& k) {
  // Without a URI there is nothing to fetch: the base URL itself would be
  // asked for, and whatever it answered taken as the key.
  if (k.uri.empty()) {
    return std::unexpected(Error::Wrap("fetch key failed", Error::New("key tag has no URI")));
  }
  if (!fetchKey_) {
    // Next asked for it before it walked over anything of the segment.
    auto it = provided_.find(locate(k.uri));
    if (it == provided_.end()) {
      return std::unexpected(Error::Wrap("fetch key failed", Error::New("key not fetched")));
    }
    return it->second;
  }
  logger.Println("downloading key from:", RedactUrl(k.uri));
  auto key = fetchKey_(locate(k.uri));
  if (!key) return std::unexpected(Error::Wrap("fetch key failed", key.error()));
  logger.Println("key received");
  return std::make_shared<const Bytes>(std::move(*key));
}

void Planner::ProvideKey(const std::string& location, std::vector<uint8_t> key) {
  logger.Println("key received");
  provided_[location] = std::make_shared<const Bytes>(std::move(key));
}

const KeyEntry* Planner::missingKey(const SegmentEntry& seg) const {
  if (fetchKey_ || options_.raw || !options_.customKey.empty()) return nullptr;
  auto missing = [this](const KeyEntry* k) {
    return k != nullptr && k->method == "AES-128" && !k->uri.empty() &&
           !provided_.contains(locate(k->uri));
  };
  const KeyEntry* segKey = seg.keyInfo ? &*seg.keyInfo : nullptr;
  if (missing(segKey)) return segKey;
  // A new map's own record, when neither the key in force nor the
  // segment's record is that one (as mapJob decides).
  if (seg.mapIndex == currentMapIndex_ || seg.mapIndex < 0 ||
      static_cast<size_t>(seg.mapIndex) >= pl_->maps.size()) {
    return nullptr;
  }
  const MapEntry& map = pl_->maps[static_cast<size_t>(seg.mapIndex)];
  if (!map.key) return nullptr;
  int64_t offset = -1, length = -1;
  if (map.byteRange) {
    offset = map.byteRange->offset.value_or(0);
    length = map.byteRange->length;
  }
  if (mapNumbers_.contains(std::make_tuple(locate(map.uri), offset, length))) return nullptr;
  if (keys_.record == map.key && keys_.lastKey) return nullptr;
  if (segKey != nullptr && *segKey == *map.key) return nullptr;
  return missing(&*map.key) ? &*map.key : nullptr;
}

void Planner::updateIV(const std::string& ivText) {
  keys_.lastIV = decodeIV(ivText);
  if (!ivText.empty() && !keys_.lastIV) {
    logErr.Println("bad iv, continue with sequence id based iv");
  }
}

std::string Planner::locate(std::string_view uri) const {
  return locator_.Locate(uri);
}

std::expected<job, Error> Planner::segmentJob(const SegmentEntry& seg) {
  KeyState& state = keys_;
  if (!options_.customKey.empty() && !options_.raw && seg.keyInfo) {
    // -key replaces the key only: a stream made with an explicit IV is
    // still decrypted with it, or every segment's first block is garbage.
    updateIV(seg.keyInfo->ivText);
  } else if (!options_.raw && options_.customKey.empty() && seg.keyInfo) {
    const KeyEntry& k = *seg.keyInfo;
    if (k.method == "AES-128") {
      auto key = recordKey(k);
      if (!key) return std::unexpected(key.error());
      state.lastKey = std::move(*key);
    } else {
      // Segments under a method this tool cannot decrypt are kept as
      // received; say so, since the output will not play as it is. An
      // empty METHOD only clears the key, like NONE.
      if (k.method != "NONE" && !k.method.empty()) {
        logErr.Printf("unsupported encryption method %s: segments stored as received",
                      k.method.c_str());
      }
      state.lastKey.reset();
    }
    updateIV(k.ivText);
    state.record = k;
  }

  job j;
  j.id = seg.sequenceNumber;
  j.url = locate(seg.uri);
  j.key = state.lastKey;
  j.iv = state.lastIV;
  if (j.hasKey() && !j.iv) j.iv = sequenceIV(j.id);
  return j;
}

void Planner::Follow(const Playlist& pl) {
  pl_ = &pl;
  currentMapIndex_ = kMapUnknown;
}

void Planner::setRangeEnd(const std::string& url, int64_t end, bool onlyIfNew) {
  auto [it, added] = rangeEnds_.try_emplace(url, RangeEnd{end, tick_});
  if (!added && !onlyIfNew) it->second.end = end;
  it->second.used = tick_;
  if (rangeEnds_.size() <= kRemembered) return;
  auto oldest = std::ranges::min_element(
      rangeEnds_, {}, [](const auto& entry) { return entry.second.used; });
  rangeEnds_.erase(oldest);
}

std::optional<ByteSpan> Planner::spanOf(const std::string& url,
                                        const std::optional<ByteRange>& range) {
  if (!range) return std::nullopt;
  int64_t offset = 0;
  if (range->offset) {
    offset = *range->offset;
  } else if (auto it = rangeEnds_.find(url); it != rangeEnds_.end()) {
    offset = it->second.end;
  }
  // Both values are below 2^63; an end past that cannot be a real resource
  // and only needs to stay a valid number.
  int64_t end = offset > INT64_MAX - range->length ? INT64_MAX : offset + range->length;
  setRangeEnd(url, end, false);
  return ByteSpan{offset, range->length};
}

std::expected<job, Error> Planner::mapJob(const MapEntry& m, uint64_t n,
                                          const KeyState& before,
                                          const SegmentEntry& seg) {
  job j;
  j.id = n;
  j.kind = JobKind::kMap;
  j.url = locate(m.uri);
  if (m.byteRange) j.range = ByteSpan{m.byteRange->offset.value_or(0), m.byteRange->length};

  // A map is encrypted only when a key record stands before its tag.
  if (!m.key || m.key->method != "AES-128") return j;
  if (!options_.customKey.empty()) {
    j.key = keys_.lastKey;
  } else if (options_.raw) {
    return j;
  } else if (before.record == m.key && before.lastKey) {
    // The record was in force before this segment (the key tag came
    // before the previous segment, or a later key tag applies to this one).
    j.key = before.lastKey;
  } else if (keys_.record == m.key && keys_.lastKey) {
    // The record stood right before the map tag and also keys this segment.
    j.key = keys_.lastKey;
  } else {
    // A record that no segment carries (another key tag followed it before
    // the next segment): its key is fetched for the map alone.
    auto key = recordKey(*m.key);
    if (!key) return std::unexpected(key.error());
    j.key = std::move(*key);
  }
  j.iv = decodeIV(m.key->ivText);
  if (!j.iv) j.iv = sequenceIV(seg.sequenceNumber);
  return j;
}

std::expected<Planner::Step, Error> Planner::Next(const SegmentEntry& seg) {
  if (const KeyEntry* k = missingKey(seg)) {
    logger.Println("downloading key from:", RedactUrl(k->uri));
    Step wait;
    wait.needsKey = locate(k->uri);
    return wait;
  }
  ++tick_;
  const KeyState before = keys_;
  auto segJob = segmentJob(seg);
  if (!segJob) return std::unexpected(segJob.error());
  Step step;
  step.segment = std::move(*segJob);

  const MapEntry* map = nullptr;
  if (seg.mapIndex >= 0 && static_cast<size_t>(seg.mapIndex) < pl_->maps.size()) {
    map = &pl_->maps[static_cast<size_t>(seg.mapIndex)];
  }
  if (seg.mapIndex != currentMapIndex_) {
    currentMapIndex_ = seg.mapIndex;
    int64_t number = -1;
    if (map != nullptr) {
      std::string url = locate(map->uri);
      int64_t offset = -1, length = -1;
      if (map->byteRange) {
        offset = map->byteRange->offset.value_or(0);
        length = map->byteRange->length;
        // A segment range without an offset that comes first in the map's
        // resource follows the map.
        int64_t end = offset > INT64_MAX - length ? INT64_MAX : offset + length;
        setRangeEnd(url, end, true);
      }
      auto key = std::make_tuple(url, offset, length);
      auto it = mapNumbers_.find(key);
      if (it == mapNumbers_.end()) {
        uint64_t n = nextMapNumber_;
        auto j = mapJob(*map, n, before, seg);
        if (!j) return std::unexpected(j.error());
        step.map = std::move(*j);
        ++nextMapNumber_;
        it = mapNumbers_.emplace(std::move(key), MapNumber{n, tick_}).first;
        if (mapNumbers_.size() > kRemembered) {
          // Never the one just made: it was used last.
          mapNumbers_.erase(std::ranges::min_element(
              mapNumbers_, {}, [](const auto& entry) { return entry.second.used; }));
        }
      }
      it->second.used = tick_;
      number = static_cast<int64_t>(it->second.number);
    }
    currentMap_ = number;
  }

  step.segment.range = spanOf(step.segment.url, seg.byteRange);
  step.mapInForce = currentMap_;
  step.gap = seg.gap;
  step.leftOut = !seg.gap && ((options_.noAds && seg.ad) || (options_.drop && options_.drop(seg.uri)));
  step.discontinuity = seg.discontinuity || afterHole_;
  if (step.leftOut) {
    afterHole_ = true;
  } else if (!step.gap) {
    afterHole_ = false;
  }
  provided_.clear();
  return step;
}

std::optional<std::string> Planner::Relocate(const job& j, const Playlist& old,
                                            const Playlist& fresh) const {
  if (j.isMap()) {
    for (size_t i = 0; i < old.maps.size() && i < fresh.maps.size(); ++i) {
      if (locate(old.maps[i].uri) == j.url) return locate(fresh.maps[i].uri);
    }
    return std::nullopt;
  }
  // Segments are numbered one after another from the media sequence (the
  // difference wraps as the numbers do).
  auto at = [](const Playlist& pl, uint64_t id) -> const SegmentEntry* {
    const uint64_t i = id - pl.mediaSequence;
    if (i >= pl.segments.size() || pl.segments[i].sequenceNumber != id) return nullptr;
    return &pl.segments[i];
  };
  const bool renumbered = !MayGrow(fresh) && fresh.mediaSequence != old.mediaSequence;
  const SegmentEntry* seg = nullptr;
  if (!renumbered) {
    seg = at(fresh, j.id);
  } else if (at(old, j.id) != nullptr) {
    const uint64_t i = j.id - old.mediaSequence;
    if (i < fresh.segments.size()) seg = &fresh.segments[i];
  }
  if (seg == nullptr || seg->uri.empty()) return std::nullopt;
  return locate(seg->uri);
}

}  // namespace hlsfetch
