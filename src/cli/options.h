#pragma once

// The settings of one run: every option's value, built once by the command
// line front end, made final by the run sequence's checks and from then on
// only read (const), each track of the run pointing at them (TrackPlan).
// Nothing below the run sequence reads the command line or a global for
// them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "hls/variant.h"
#include "hls/window.h"
#include "base/error.h"
#include "net/client.h"
#include "pipeline/download.h"

namespace hlsfetch {

// The default of -UA.
extern const char* const kDefaultUA;

struct Settings {
  std::string input;             // -i: playlist location
  std::string output;            // -o: output file
  std::string tmpDir;            // -t: directory of temporary files ("" = cwd)
  int64_t thread = 1;            // -thread: number of segment workers
  std::string userAgent = kDefaultUA;  // -UA: User-Agent of every request
  // -baseurl as given; the run sequence's checks replace it with its
  // normalised form (empty, or ending in "/"), which the first track's
  // plan starts from.
  std::string baseURL;
  std::string key;               // -key: 32 hex digits, as given
  bool raw = false;              // -raw: ignore the playlist's keys
  bool noMerge = false;          // -nomerge: keep the temporary files
  bool noAds = false;            // -noads: leave out the playlist's ad breaks
  // -drop: an ECMAScript regular expression, as given, and as the parser
  // compiled it: true for a segment URI it finds a match in (empty: none).
  std::string drop;
  std::function<bool(std::string_view uri)> dropMatch;
  int64_t retry = 3;             // -retry: further attempts per segment
  // -H: extra request header fields, "Name: value" each as given, in order,
  // and as the parser read them with ParseHeaderField: (name, value).
  std::vector<std::string> headers;
  std::vector<std::pair<std::string, std::string>> headerFields;
  std::string cookieFile;        // -cookies: Netscape-format cookie file
  // -variant: "" (none given), "best", "worst", a number from 1 or what
  // the variant is ("720p", "hevc,1080p-"), and as the parser read it with ParseVariantChoice (none when not given).
  std::string variant;
  std::optional<VariantChoice> variantChoice;
  // -audio and -subs: the renditions of the chosen variant's AUDIO and
  // SUBTITLES groups to take ("" for the default: the group's default
  // audio, no subtitles), as given, and as the parser read them with
  // ParseRenditionChoice, for ChooseAudio/ChooseSubtitles.
  std::string audio;
  std::string subs;
  RenditionChoice audioChoice;
  RenditionChoice subsChoice;
  // -separate: a separate audio rendition goes to a file of its own
  // beside the output instead of being joined with the video.
  bool separate = false;
  // -split: one file per discontinuity stretch (StretchPath), each with
  // its own timeline from 0.
  bool split = false;
  bool version = false;          // -version: print the versions and stop
  // -list: describe the playlist on standard output instead of downloading
  // it; -json: as one JSON document (with -list), else the run's events as
  // JSON lines on standard error instead of its log lines.
  bool list = false;
  bool json = false;
  bool resume = false;           // -resume: keep what the journal says is stored
  bool live = false;             // -live: record a live playlist until its end
  // -range: the part of the playlist to take, as given, and as
  // ParseTimeWindow read it (none when not given).
  std::string range;
  std::optional<TimeWindow> window;
  // -from: where a recording starts, as given and as ParseRecordStart read
  // it (the oldest listed segment when not given).
  std::string from;
  RecordStart recordStart;
  // -duration: the media seconds a recording takes, as given and as
  // ParseMediaTime read it; -until: the wall-clock time at which it ends,
  // as given and as ParseWallClock read it (milliseconds since the epoch).
  std::string duration;
  std::optional<double> durationSeconds;
  std::string until;
  std::optional<int64_t> untilMillis;
  int64_t buffer = 8;            // -buffer: MiB for segments ahead of their turn
  // -cacert: a PEM file whose certificates are trusted instead of the
  // system's; "" for the system's (or the environment's, see CaFileFor).
  std::string caCert;
  // -q: only warnings, errors and one closing "done:" line.
  bool quiet = false;
  // -stall: seconds without a byte before a transfer fails, as given, and
  // as the parser read it (to the millisecond, rounded up).
  std::string stall;
  std::chrono::milliseconds stallTimeout{60000};
  // -rate: the cap on the bytes per second of the whole run, as given, and
  // as ParseRate read it (0: no cap).
  std::string rate;
  int64_t rateLimit = 0;
  // The arguments after the options (after "--", when given), as they
  // stand; the run sequence takes the first as the playlist when -i is
  // empty (TakePlaylistArgument).
  std::vector<std::string> arguments;

  // -key decoded by the run sequence: empty, or exactly 16 bytes.
  std::vector<uint8_t> customKey;
  // Set by the run sequence's checks when -i is an http(s) URL and
  // -baseurl is empty: relative URIs of the playlist resolve against this
  // URL (the first track's plan starts from it).
  std::string playlistURL;
  // Set by the run sequence: the site whose credentials -H's Authorization,
  // Cookie and Host are, for every request of the run (ClientOptions::site):
  // the -i URL, or with a local -i an http(s) -baseurl; "" for neither.
  std::string site;
  // The -cookies file as read by the run sequence, for every client of the
  // run; null for none.
  std::shared_ptr<CookieJar> cookies;
  // The one bucket of -rate that every client of the run draws on, made by
  // the run sequence; null for no cap.
  std::shared_ptr<RateLimit> rateLimiter;
};

// One track of a run (the video, an audio rendition, subtitles): what is
// its own, made once from the run's settings, which it points at for all
// the rest. `settings` must outlive it; nothing writes through it.
struct TrackPlan {
  const Settings* settings = nullptr;
  std::string input;  // its media playlist's location
  // As Settings' own: its URIs resolve against playlistURL (where an
  // http(s) playlist was read from, after redirects) when set, else
  // against baseURL.
  std::string baseURL;
  std::string playlistURL;
  // Where its download goes: -o ("-" for standard output), a separate
  // audio's file beside it, or the file it is stored in below -t.
  std::string output;
  // Its temporary directory below -t ("" for -t itself: the video's).
  std::string dirName;
  // For a track of a master playlist: its playlist loaded again through
  // the master (DownloadOptions::refresh); null for -i's own.
  PlaylistRefresh refresh;
};

// The track of the playlist of -i as `settings` give it.
TrackPlan TrackPlanFor(const Settings& settings);

// The certificates a run trusts: -cacert when given, else the file that
// CURL_CA_BUNDLE names, else SSL_CERT_FILE's (as `lookup` reads the
// environment; empty values count as unset), else "" for the system's
// roots.
std::string CaFileFor(const Settings& settings,
                      const std::function<std::string(const char* name)>& lookup);

// Takes what the command line holds after its options: the first argument
// is the playlist when -i is empty. Returns the line that names the others,
// which are not used (each quoted: "ignored after the playlist
// \"<playlist>\": \"<arg>\" ..." or, beside -i, "ignored beside -i:
// \"<arg>\" ..."), or "" when there are none. Nothing is refused: a run
// without a playlist goes on and fails to load the empty location.
[[nodiscard]] std::string TakePlaylistArgument(std::span<const std::string> rest,
                                               Settings& settings);

// The options of every HTTP client of a run: the User-Agent, the -H fields,
// the run's cookies, the stall bound, the rate cap, `stop`, and the run's trusted roots, `trust`: one store
// for all the clients of a run, so that the roots are read once.
ClientOptions ClientOptionsFor(const Settings& settings, std::stop_token stop,
                               std::shared_ptr<TrustStore> trust);

// What the download of the media playlist of `track` reads of it and of
// its settings.
DownloadOptions DownloadOptionsFor(const TrackPlan& track, std::stop_token stop,
                                   std::shared_ptr<TrustStore> trust);

}  // namespace hlsfetch
