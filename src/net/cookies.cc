#include "net/cookies.h"

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace hlsfetch {

const Error ErrBadCookieFile = Error::New("bad cookie file");

namespace {

// How often the reading looks at the stop token, in lines.
constexpr int kLinesPerStopCheck = 256;

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Field `n` (from 0) of a tab-separated line; "" when it has fewer.
std::string_view field(std::string_view line, int n) {
  for (int i = 0; i < n; ++i) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find('\t'));
}

}  // namespace

struct CookieJar::Impl {
  CURLSH* share = nullptr;
  // One lock per kind of data the share holds, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[data].unlock();
  }
};

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {}

CookieJar::~CookieJar() {
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

void* CookieJar::share() const { return impl_->share; }

std::expected<std::shared_ptr<CookieJar>, Error> CookieJar::Load(const std::string& path,
                                                                 std::stop_token stop) {
  bool regular = false;
  auto file = File::OpenReadNoWait(path, &regular);
  if (!file) return std::unexpected(Error::Wrap("cookie file", file.error()));
  if (!regular) return std::unexpected(Error::New("cookie file " + path + " is not a regular file"));

  std::shared_ptr<CookieJar> jar(new CookieJar());
  Impl& impl = *jar->impl_;
  impl.share = curl_share_init();
  CURL* loader = curl_easy_init();
  if (impl.share == nullptr || loader == nullptr) {
    if (loader != nullptr) curl_easy_cleanup(loader);
    return std::unexpected(Error::New("cookie file " + path + ": out of memory"));
  }
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl.share, CURLSHOPT_USERDATA, &impl);
  curl_share_setopt(impl.share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl.share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_easy_setopt(loader, CURLOPT_SHARE, impl.share);

  // Each line goes into the shared store as it is read: the file is never
  // held whole, and a stop ends the reading within a few lines.
  Error err;
  std::string pending;
  std::vector<uint8_t> buf(64 * 1024);
  int64_t lineNo = 0;
  auto takeLine = [&](std::string_view line) -> Error {
    ++lineNo;
    if (lineNo % kLinesPerStopCheck == 0 && stop.stop_requested()) return ErrCanceled;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return Error();
    const bool httpOnly = line.starts_with("#HttpOnly_");
    if (line.starts_with('#') && !httpOnly) return Error();
    if (hasControlByte(field(line, 5)) || hasControlByte(field(line, 6))) {
      return Error::WithCause("cookie file " + path + ": line " + std::to_string(lineNo) +
                                  ": control byte in a cookie's name or value",
                              ErrBadCookieFile);
    }
    // A line libcurl cannot read as a cookie is left out, as it would be
    // from a file it read itself.
    const std::string text(line);
    curl_easy_setopt(loader, CURLOPT_COOKIELIST, text.c_str());
    return Error();
  };
  while (!err) {
    if (stop.stop_requested()) {
      err = ErrCanceled;
      break;
    }
    ReadResult r = file->Read(buf);
    pending.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(r.n));
    size_t start = 0;
    for (size_t nl; !err && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      err = takeLine(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (err) break;
    if (r.err) {
      err = Error::Wrap("cookie file", r.err);
      break;
    }
    if (r.eof) {
      if (!pending.empty()) err = takeLine(pending);
      break;
    }
  }
  curl_easy_cleanup(loader);
  if (err) return std::unexpected(err);
  return jar;
}

}  // namespace hlsfetch
