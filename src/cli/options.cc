/*
 * Derives from the settings of a run what its clients and downloads are given.
 * TakePlaylistArgument is the one function here that changes the settings, so it must run before
 * TrackPlanFor copies the input. DownloadOptionsFor then combines a track's own locations with the
 * run-wide values it reads through the track's pointer, and gets the HTTP part from
 * ClientOptionsFor.
 */
#include "cli/options.h"

#include <algorithm>
#include "base/quote.h"

namespace hlsfetch {

const char* const kDefaultUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/80.0.3987.163 Safari/537.36";

std::string CaFileFor(const Settings& settings,
                      const std::function<std::string(const char* name)>& lookup) {
  if (!settings.caCert.empty()) return settings.caCert;
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    std::string file = lookup(name);
    // The name is returned without opening the file, so an unreadable one does not fall through to
    // the next variable.
    if (!file.empty()) return file;
  }
  return "";
}

std::string TakePlaylistArgument(std::span<const std::string> rest, Settings& settings) {
  if (rest.empty()) return "";
  std::string line;
  if (settings.input.empty()) {
    settings.input = rest.front();
    rest = rest.subspan(1);
    if (rest.empty()) return "";
    // Appended in steps: g++ 12 warns falsely about "lit" + std::string.
    line = "ignored after the playlist ";
    line += Quote(settings.input);
    line += ':';
  } else {
    line = "ignored beside -i:";
  }
  // Both branches arrive with at least one argument left, so the line cannot end at its colon.
  for (const std::string& arg : rest) {
    line += ' ';
    line += Quote(arg);
  }
  return line;
}

ClientOptions ClientOptionsFor(const Settings& settings, std::stop_token stop,
                               std::shared_ptr<TrustStore> trust) {
  ClientOptions options;
  options.userAgent = settings.userAgent;
  options.stop = std::move(stop);
  options.trust = std::move(trust);
  options.headers = settings.headerFields;
  options.site = settings.site;
  // A shared pointer, like the rate limiter below: clients built from the same settings use one
  // jar and one bucket.
  options.cookies = settings.cookies;
  options.stallTimeout = settings.stallTimeout;
  options.rate = settings.rateLimiter;
  return options;
}

// Leaves dirName and refresh empty, as suits the playlist of -i; trackAt and loadRenditions adapt
// the copy for other tracks.
TrackPlan TrackPlanFor(const Settings& settings) {
  TrackPlan track;
  track.settings = &settings;
  track.input = settings.input;
  track.baseURL = settings.baseURL;
  track.playlistURL = settings.playlistURL;
  track.output = settings.output;
  return track;
}

// `track.settings` must be set, as it is dereferenced at once. The buffer is clamped before it is
// shifted from MiB to bytes: 8 gives 8388608, a negative value gives 0, and the upper bound of
// 2^40 gives 2^60, which still fits 64 bits.
DownloadOptions DownloadOptionsFor(const TrackPlan& track, std::stop_token stop,
                                   std::shared_ptr<TrustStore> trust) {
  const Settings& settings = *track.settings;
  DownloadOptions o;
  o.input = track.input;
  o.output = track.output;
  o.thread = settings.thread;
  o.retry = settings.retry;
  o.noMerge = settings.noMerge;
  o.resume = settings.resume;
  o.live = settings.live;
  // Events have no line per segment: the "progress" events count them.
  o.quiet = settings.quiet || settings.json;
  o.record = RecordLimits{settings.recordStart, settings.durationSeconds, settings.untilMillis};
  // Taken from the track, since planning may have moved both URLs after a redirect while the
  // settings keep the first ones.
  o.plan.baseURL = track.baseURL;
  o.plan.playlistURL = track.playlistURL;
  o.plan.customKey = settings.customKey;
  o.plan.raw = settings.raw;
  o.plan.noAds = settings.noAds;
  o.plan.drop = settings.dropMatch;
  o.plan.dropPattern = settings.drop;
  o.refresh = track.refresh;
  o.client = ClientOptionsFor(settings, std::move(stop), std::move(trust));
  // No memory at all still works: every segment then waits in its file.
  o.budget = static_cast<uint64_t>(std::clamp<int64_t>(settings.buffer, 0, int64_t{1} << 40)) << 20;
  return o;
}

}  // namespace hlsfetch
