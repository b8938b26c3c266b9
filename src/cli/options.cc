#include "cli/options.h"

#include <algorithm>

namespace hlsfetch {

const char* const kDefaultUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/80.0.3987.163 Safari/537.36";

ClientOptions ClientOptionsFor(const Settings& settings, std::stop_token stop,
                               std::shared_ptr<TrustStore> trust) {
  ClientOptions options;
  options.userAgent = settings.userAgent;
  options.stop = std::move(stop);
  options.trust = std::move(trust);
  options.headers = settings.headerFields;
  options.cookies = settings.cookies;
  return options;
}

DownloadOptions DownloadOptionsFor(const Settings& settings, std::stop_token stop,
                                   std::shared_ptr<TrustStore> trust) {
  DownloadOptions o;
  o.input = settings.input;
  o.output = settings.output;
  o.thread = settings.thread;
  o.retry = settings.retry;
  o.noMerge = settings.noMerge;
  o.resume = settings.resume;
  o.live = settings.live;
  o.plan.baseURL = settings.baseURL;
  o.plan.playlistURL = settings.playlistURL;
  o.plan.customKey = settings.customKey;
  o.plan.raw = settings.raw;
  o.client = ClientOptionsFor(settings, std::move(stop), std::move(trust));
  // No memory at all still works: every segment then waits in its file.
  o.budget = static_cast<uint64_t>(std::clamp<int64_t>(settings.buffer, 0, int64_t{1} << 40)) << 20;
  return o;
}

}  // namespace hlsfetch
