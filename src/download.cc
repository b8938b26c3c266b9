#include "download.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "file.h"
#include "hex.h"
#include "http.h"
#include "options.h"
#include "progress.h"
#include "run.h"
#include "url.h"
#include "utils/utils.h"

namespace hlsfetch {

namespace {

using Bytes = std::vector<uint8_t>;

bool equalsLower(std::string_view s, std::string_view lower) {
  return std::ranges::equal(s, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The scheme of `s` as written, or "" when it has none.
std::string_view schemeOf(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) return {};
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return s.substr(0, colon);
}

bool isHttpUrl(std::string_view s) {
  std::string_view scheme = schemeOf(s);
  return (equalsLower(scheme, "http") || equalsLower(scheme, "https")) &&
         utils::IsValidUrl(s);
}

// "scheme://authority" of a URL that isHttpUrl accepted.
std::string_view originOf(std::string_view url) {
  size_t start = schemeOf(url).size() + 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(0, end == std::string_view::npos ? url.size() : end);
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// `s` with every byte that a URL cannot hold where it stands
// percent-encoded. Well-formed escapes, "?" and the first "#" of the whole
// URL (`fragmentSeen` says whether the text before `s` holds one) stay.
std::string escapeLoose(std::string_view s, bool fragmentSeen) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool keep = isAlpha(c) || isDigit(c) ||
                std::string_view("-._~!$&'()*+,;=:@/?").find(c) !=
                    std::string_view::npos;
    if (c == '%') {
      keep = i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2]);
    } else if (c == '#' && !fragmentSeen) {
      keep = fragmentSeen = true;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Every byte but the unreserved ones percent-encoded: the last resort that
// turns any text into one path segment.
std::string escapeAll(std::string_view s) {
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isAlpha(ch) || isDigit(ch) || ch == '-' || ch == '.' || ch == '_' ||
        ch == '~') {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::shared_ptr<const Bytes> sequenceIV(uint64_t id) {
  Bytes iv(16, 0);
  for (int i = 15; i >= 8; --i) {
    iv[i] = static_cast<uint8_t>(id & 0xff);
    id >>= 8;
  }
  return std::make_shared<const Bytes>(std::move(iv));
}

// The explicit IV of a key record: "0x" or "0X" and 32 hex digits, or the
// digits alone; nothing when the text is empty or not such an IV.
std::shared_ptr<const Bytes> decodeIV(std::string_view text) {
  if (text.empty()) return nullptr;
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  auto iv = DecodeHex(text);
  if (!iv || iv->size() != 16) return nullptr;
  return std::make_shared<const Bytes>(std::move(*iv));
}

// Fetches the key of an AES-128 record, with the lines the walk logs.
std::expected<std::shared_ptr<const Bytes>, Error> fetchRecordKey(const KeyEntry& k) {
  logger.Println("downloading key from:", RedactUrl(k.uri));
  auto key = fetchKey(resolveUri(flagBaseURL, k.uri));
  if (!key) return std::unexpected(Error::Wrap("fetch key failed", key.error()));
  logger.Println("key received");
  return std::make_shared<const Bytes>(std::move(*key));
}

// Fills 16 bytes from the start of `src`, as a key.
std::expected<Bytes, Error> readKey(Source& src) {
  Bytes key(16);
  size_t got = 0;
  while (got < key.size()) {
    ReadResult r = src.Read(std::span<uint8_t>(key).subspan(got));
    got += r.n;
    if (r.err) return std::unexpected(r.err);
    if (r.eof && got < key.size()) {
      return std::unexpected(Error::New(got == 0 ? "EOF" : "unexpected EOF"));
    }
  }
  return key;
}

// The queue, the counter and the threads of one download, kept together so
// that they live and die together. Members are destroyed in reverse order:
// the threads are joined before the queue and the counter go.
struct WorkerPool {
  explicit WorkerPool(int64_t n)
      : jobs(static_cast<size_t>(n) + 16), wg(static_cast<std::ptrdiff_t>(n)) {}
  Queue<job> jobs;
  std::latch wg;
  std::vector<std::jthread> workers;
};

// Gives up the pool without joining its threads. Used only on an error that
// makes the caller end the process at once: the queue stays open, so the
// workers would never end and joining them would block for ever, while
// destroying the queue and the counter would free them under workers that
// may be in the middle of a job. The pool is leaked on purpose and the
// process exit ends the threads.
void abandonPool(std::unique_ptr<WorkerPool> pool) {
  static_cast<void>(pool.release());
}

}  // namespace

std::string resolveUri(std::string_view base, std::string_view uri) {
  if (isHttpUrl(uri)) return std::string(uri);
  if (!isHttpUrl(base)) return std::string(base) + std::string(uri);

  // A remote base: whatever the URI says, the result is a URL of a server,
  // never a local path.
  std::string prefix;
  if (uri.starts_with("//")) {
    prefix = std::string(schemeOf(base)) + ":";
  } else if (uri.starts_with("/")) {
    prefix = originOf(base);
  } else {
    prefix = base;
  }
  std::string url = prefix + std::string(uri);
  if (utils::IsValidUrl(url)) return url;
  url = prefix + escapeLoose(uri, prefix.find('#') != std::string::npos);
  if (utils::IsValidUrl(url)) return url;
  return std::string(originOf(base)) + "/" + escapeAll(uri);
}

std::expected<std::vector<uint8_t>, Error> fetchKey(const std::string& location) {
  if (utils::IsValidUrl(location)) {
    auto resp = mainClient().Get(location);
    if (!resp) return std::unexpected(resp.error());
    // An error page is not a key: its first bytes would silently decrypt
    // every segment into garbage.
    if (resp->status < 200 || resp->status > 299) {
      return std::unexpected(
          Error::New("key server answered " + std::to_string(resp->status)));
    }
    if (!resp->body) return std::unexpected(Error::New("EOF"));
    return readKey(*resp->body);
  }
  auto file = File::OpenRead(location);
  if (!file) return std::unexpected(file.error());
  return readKey(*file);
}

KeyState initialKeyState() {
  KeyState state;
  if (!customKey.empty()) state.lastKey = std::make_shared<const Bytes>(customKey);
  return state;
}

std::expected<job, Error> nextJob(KeyState& state, const SegmentEntry& seg) {
  if (!flagRaw && customKey.empty() && seg.keyInfo) {
    const KeyEntry& k = *seg.keyInfo;
    if (k.method == "AES-128") {
      auto key = fetchRecordKey(k);
      if (!key) return std::unexpected(key.error());
      state.lastKey = std::move(*key);
    } else {
      // Segments under a method this tool cannot decrypt are kept as
      // received; say so, since the output will not play as it is.
      if (k.method != "NONE") {
        logErr.Printf("unsupported encryption method %s: segments stored as received",
                      k.method.c_str());
      }
      state.lastKey.reset();
    }
    state.lastIV = decodeIV(k.ivText);
    if (!k.ivText.empty() && !state.lastIV) {
      logErr.Println("bad iv, continue with sequence id based iv");
    }
    state.record = k;
  }

  job j;
  j.id = seg.sequenceNumber;
  j.url = resolveUri(flagBaseURL, seg.uri);
  j.key = state.lastKey;
  j.iv = state.lastIV;
  if (j.hasKey() && !j.iv) j.iv = sequenceIV(j.id);
  return j;
}

std::string job::label() const {
  return (isMap ? "map " : "seg ") + std::to_string(id);
}

std::string job::tempPath() const { return isMap ? mapFilePath(id) : tempFilePath(id); }

std::string mapFilePath(uint64_t n) {
  return JoinPath(flagTmpDir, "map-" + std::to_string(n) + ".tmp");
}

Planner::Planner(const Playlist& pl) : pl_(pl), keys_(initialKeyState()) {}

std::optional<ByteSpan> Planner::spanOf(const std::string& url,
                                        const std::optional<ByteRange>& range) {
  if (!range) return std::nullopt;
  int64_t offset = 0;
  if (range->offset) {
    offset = *range->offset;
  } else if (auto it = rangeEnds_.find(url); it != rangeEnds_.end()) {
    offset = it->second;
  }
  // Both values are below 2^63; an end past that cannot be a real resource
  // and only needs to stay a valid number.
  int64_t end = offset > INT64_MAX - range->length ? INT64_MAX : offset + range->length;
  rangeEnds_[url] = end;
  return ByteSpan{offset, range->length};
}

std::expected<job, Error> Planner::mapJob(const MapEntry& m, uint64_t n,
                                          const KeyState& before,
                                          const SegmentEntry& seg) {
  job j;
  j.id = n;
  j.isMap = true;
  j.url = resolveUri(flagBaseURL, m.uri);
  if (m.byteRange) j.range = ByteSpan{m.byteRange->offset.value_or(0), m.byteRange->length};

  // A map is encrypted only when a key record stands before its tag.
  if (!m.key || m.key->method != "AES-128") return j;
  if (!customKey.empty()) {
    j.key = keys_.lastKey;
  } else if (flagRaw) {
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
    auto key = fetchRecordKey(*m.key);
    if (!key) return std::unexpected(key.error());
    j.key = std::move(*key);
  }
  j.iv = decodeIV(m.key->ivText);
  if (!j.iv) j.iv = sequenceIV(seg.sequenceNumber);
  return j;
}

std::expected<Planner::Step, Error> Planner::Next(const SegmentEntry& seg) {
  const KeyState before = keys_;
  auto segJob = nextJob(keys_, seg);
  if (!segJob) return std::unexpected(segJob.error());
  Step step{std::nullopt, std::move(*segJob)};

  const MapEntry* map = nullptr;
  if (seg.mapIndex >= 0 && static_cast<size_t>(seg.mapIndex) < pl_.maps.size()) {
    map = &pl_.maps[static_cast<size_t>(seg.mapIndex)];
  }
  if (seg.mapIndex != currentMapIndex_) {
    currentMapIndex_ = seg.mapIndex;
    int64_t number = -1;
    if (map != nullptr) {
      std::string url = resolveUri(flagBaseURL, map->uri);
      int64_t offset = -1, length = -1;
      if (map->byteRange) {
        offset = map->byteRange->offset.value_or(0);
        length = map->byteRange->length;
        // A segment range without an offset that comes first in the map's
        // resource follows the map.
        int64_t end = offset > INT64_MAX - length ? INT64_MAX : offset + length;
        rangeEnds_.try_emplace(url, end);
      }
      auto key = std::make_tuple(url, offset, length);
      auto it = mapNumbers_.find(key);
      if (it == mapNumbers_.end()) {
        uint64_t n = mapNumbers_.size();
        auto j = mapJob(*map, n, before, seg);
        if (!j) return std::unexpected(j.error());
        step.map = std::move(*j);
        it = mapNumbers_.emplace(std::move(key), n).first;
      }
      number = static_cast<int64_t>(it->second);
    }
    if (number != currentMap_ && number >= 0) {
      placements_.push_back(MapPlacement{seqIDs_.size(), static_cast<uint64_t>(number)});
    }
    currentMap_ = number;
  }

  step.segment.range = spanOf(step.segment.url, seg.byteRange);
  seqIDs_.push_back(seg.sequenceNumber);
  return step;
}

Error download(const Playlist& pl) {
  // With no worker nothing would ever empty the queue.
  const int64_t n = std::max<int64_t>(flagThread, 1);
  auto pool = std::make_unique<WorkerPool>(n);
  try {
    for (int64_t i = 1; i <= n; ++i) {
      pool->workers.emplace_back(dlWorker, static_cast<int>(i),
                                 std::ref(pool->jobs), std::ref(pool->wg));
    }
  } catch (const std::exception& e) {
    // The workers that did start end once the closed queue is empty, and
    // the pool's destruction joins them.
    pool->jobs.Close();
    return Error::New(std::string("start worker: ") + e.what());
  }

  auto end = std::ranges::find_if(pl.segments,
                                  [](const SegmentEntry& seg) { return seg.uri.empty(); });
  progress.SetTotal(end - pl.segments.begin());

  Planner planner(pl);
  for (auto it = pl.segments.begin(); it != end; ++it) {
    auto step = planner.Next(*it);
    if (!step) {
      abandonPool(std::move(pool));
      return step.error();
    }
    if (step->map) pool->jobs.Push(std::move(*step->map));
    pool->jobs.Push(std::move(step->segment));
  }
  pool->jobs.Close();
  pool->wg.wait();
  pool.reset();

  if (flagNoMerge) return Error();
  if (Error err = merge(planner.seqIDs(), planner.maps())) {
    return Error::Wrap("merge failed", err);
  }
  return Error();
}

}  // namespace hlsfetch
