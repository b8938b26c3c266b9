#include "download.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "file.h"
#include "hex.h"
#include "http.h"
#include "options.h"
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
    auto resp = httpGet(location);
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
      logger.Println("downloading key from:", RedactUrl(k.uri));
      auto key = fetchKey(resolveUri(flagBaseURL, k.uri));
      if (!key) return std::unexpected(Error::Wrap("fetch key failed", key.error()));
      logger.Println("key received");
      state.lastKey = std::make_shared<const Bytes>(std::move(*key));
    } else {
      state.lastKey.reset();
    }
    state.lastIV.reset();
    if (!k.ivText.empty()) {
      std::string_view hex = k.ivText;
      if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
      auto iv = DecodeHex(hex);
      if (iv && iv->size() == 16) {
        state.lastIV = std::make_shared<const Bytes>(std::move(*iv));
      } else {
        logErr.Println("bad iv, continue with sequence id based iv");
      }
    }
  }

  job j;
  j.id = seg.sequenceNumber;
  j.url = resolveUri(flagBaseURL, seg.uri);
  j.key = state.lastKey;
  j.iv = state.lastIV;
  if (j.hasKey() && !j.iv) j.iv = sequenceIV(j.id);
  return j;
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

  KeyState state = initialKeyState();
  std::vector<uint64_t> seqIDs;
  for (const SegmentEntry& seg : pl.segments) {
    if (seg.uri.empty()) break;
    seqIDs.push_back(seg.sequenceNumber);
    auto j = nextJob(state, seg);
    if (!j) {
      abandonPool(std::move(pool));
      return j.error();
    }
    pool->jobs.Push(std::move(*j));
  }
  pool->jobs.Close();
  pool->wg.wait();
  pool.reset();

  if (flagNoMerge) return Error();
  if (Error err = merge(seqIDs)) return Error::Wrap("merge failed", err);
  return Error();
}

}  // namespace hlsfetch
