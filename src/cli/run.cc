
#include "cli/run.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/quote.h"
#include "base/signals.h"
#include "base/url.h"
#include "cli/deliver.h"
#include "cli/failure.h"
#include "cli/listing.h"
#include "cli/plan.h"
#include "cli/version.h"
#include "hls/playlist.h"
#include "hls/variant.h"
#include "net/client.h"
#include "net/cookies.h"
#include "net/location.h"
#include "net/rate_limit.h"
#include "net/retry.h"
#include "net/trust.h"
#include "pipeline/download.h"
#include "pipeline/worker.h"
#include "store/output.h"
#include "store/output_target.h"
#include "store/workdir.h"

namespace hlsfetch {

namespace {

// A flag's check that hands what `parse` read of the value to `store`: each
// value is read once, with the command line.
template <typename Parse, typename Store>
FlagSet::Check keepParsed(Parse parse, Store store) {
  return [parse, store](std::string_view text) {
    auto value = parse(text);
    if (!value) return value.error();
    store(std::move(*value));
    return Error();
  };
}

// -drop's regular expression, compiled once: a predicate on a segment's URI.
std::expected<std::function<bool(std::string_view)>, Error> ParseDropPattern(
    std::string_view text) {
  try {
    auto re = std::make_shared<const std::regex>(std::string(text), std::regex::ECMAScript);
    return [re](std::string_view uri) { return std::regex_search(uri.begin(), uri.end(), *re); };
  } catch (const std::regex_error& e) {
    return std::unexpected(Error::New(std::string("invalid regular expression: ") + e.what()));
  }
}

Error checkRetryOption(std::string_view text) {
  auto n = ParseIntLiteral(text);
  // Text that is no number is refused by the parser's own words.
  if (n && *n < 0) return Error::New("must be 0 or more");
  return Error();
}

// -stall's value: seconds, a fraction allowed ("0.5"), read to the
// millisecond (rounded up).
std::expected<std::chrono::milliseconds, Error> parseStall(std::string_view text) {
  // Digits and one point only: from_chars alone would take exponents,
  // "inf" and "nan".
  const bool digits = !text.empty() && text != "." &&
                      std::ranges::all_of(text, [](char c) {
                        return (c >= '0' && c <= '9') || c == '.';
                      }) &&
                      std::ranges::count(text, '.') <= 1;
  double seconds = 0;
  if (digits) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds,
                                     std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size()) seconds = -1;
  }
  if (text.starts_with('-')) return std::unexpected(Error::New("must be more than 0"));
  if (!digits || seconds < 0) return std::unexpected(Error::New("want a number of seconds"));
  if (seconds <= 0) return std::unexpected(Error::New("must be more than 0"));
  // A day and more is no bound a transfer will meet.
  if (seconds > 1e9) return std::unexpected(ErrRange);
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

// The options that go only with others: a recording's times with -live.
Error checkTogether(const Settings& s) {
  if (!s.live) {
    for (const auto& [name, value] : {std::pair{"-from", &s.from}, {"-duration", &s.duration},
                                      {"-until", &s.until}}) {
      if (!value->empty()) return Error::New(std::string(name) + " goes with -live");
    }
  } else if (s.window) {
    // A recording's playlist slides: no time of it stays where it was.
    return Error::New("-range goes with a playlist as it is listed, not with -live: a "
                      "recording takes -from, -duration and -until");
  }
  if (s.durationSeconds && *s.durationSeconds <= 0) {
    return Error::New("-duration must be more than 0");
  }
  // A recording that would end before it starts.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (s.untilMillis && *s.untilMillis <= std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) {
    return Error::New("-until " + s.until + " has passed");
  }
  return Error();
}

// The checks of the settings alone, in the order a user meets them, and
// -key decoded into customKey.
Error checkSettings(Settings& s) {
  // A listing writes no output.
  if (!s.list && !s.noMerge && s.output.empty()) {
    return Error::New("output file must be specified");
  }
  if (s.noMerge && !s.output.empty()) {
    logErr.Println("-o not used: with -nomerge the segments stay in the temporary directory");
  }
  if (!s.key.empty()) {
    auto key = KeyFromHex(s.key);
    if (!key) return key.error();
    s.customKey = std::move(*key);
  }
  // The pipeline needs at least one worker: with none, the planner would
  // block for ever on a full queue that nobody drains.
  if (s.thread < 1) return Error::New("thread count must be at least 1");
  // A recording's earlier segments have left its playlist: nothing could
  // tell which stream a journal of it belonged to.
  if (s.resume && s.live) return Error::New("-resume cannot be used with -live");
  // Files of their own need a name to make theirs from, and a join.
  if (s.split && (s.noMerge || IsDirectOutput(s.output))) {
    return Error::New("-split needs an output file (not -nomerge, a pipe or a device)");
  }
  // Cues are joined into one document, timed by the whole stream.
  if (s.split && !s.subs.empty()) return Error::New("-split cannot be used with -subs");
  return Error();
}

// A rendition's own directory made ready: created, none of the run's
// outputs one of its temporary files or of the main directory's, locked.
Error prepareRenditionDir(const Settings& s, const MediaPlan& plan, const RenditionPlan& r,
                          WorkDir& dir, WorkDir& own) {
  if (Error err = own.PrepareOwn()) return err;
  if (!s.noMerge) {
    std::vector<std::string> outputs{plan.video.output};
    if (plan.join == JoinKind::kNone || s.separate) outputs.push_back(r.track.output);
    if (!r.vttFile.empty()) outputs.push_back(r.vttFile);
    for (const WorkDir* d : {&dir, &own}) {
      for (const std::string& out : outputs) {
        if (out == kStdoutOutput) continue;
        if (Error err = CheckOutput(out, s.input, *d)) return err;
      }
    }
  }
  return own.Lock();
}

// -stall and -rate: how long a transfer may wait for a byte, and the cap
// on the run's bytes per second.
void registerPace(FlagSet& flags, Settings& settings) {
  flags.String(&settings.stall, "stall", "",
               "Fail a request that receives nothing for `seconds` (default 60; fractions "
               "allowed)",
               keepParsed(parseStall, [&settings](std::chrono::milliseconds bound) {
                 settings.stallTimeout = bound;
               }));
  flags.String(&settings.rate, "rate", "",
               "Receive at most `rate` bytes per second over the whole run (K: 1024, M: "
               "1024*1024; default: no cap)",
               keepParsed(ParseRate, [&settings](int64_t rate) { settings.rateLimit = rate; }));
}

// -noads and -drop: the segments left out on request.
void registerLeavingOut(FlagSet& flags, Settings& settings) {
  flags.Bool(&settings.noAds, "noads", false,
             "Leave out the segments the playlist marks as ad breaks (cue and SCTE-35 "
             "date-range tags, interstitials)");
  flags.String(&settings.drop, "drop", "",
               "Leave out the segments whose URI matches `regex` (ECMAScript)",
               keepParsed(ParseDropPattern, [&settings](auto match) {
                 settings.dropMatch = std::move(match);
               }));
}

// -range, -from, -duration and -until: which part of a playlist, or of a
// recording, is taken.
void registerTimeOptions(FlagSet& flags, Settings& settings) {
  flags.String(&settings.range, "range", "",
               "Take only the part `START-END` of the playlist: seconds or [hh:]mm:ss[.fff] "
               "from its start, or dates with a zone (2027-01-04T20:00:00Z) by its "
               "EXT-X-PROGRAM-DATE-TIME; either end may be left out",
               keepParsed(ParseTimeWindow,
                          [&settings](TimeWindow w) { settings.window = w; }));
  flags.String(&settings.from, "from", "",
               "With -live: start the recording at `edge|start|N|date` (the live edge, the "
               "oldest listed segment (default), N segments before the edge, or the segment "
               "a date such as 2027-01-04T20:00:00Z falls in)",
               keepParsed(ParseRecordStart,
                          [&settings](RecordStart start) { settings.recordStart = start; }));
  flags.String(&settings.duration, "duration", "",
               "With -live: end the recording once it holds `time` of media (seconds or "
               "[hh:]mm:ss)",
               keepParsed(ParseMediaTime,
                          [&settings](double seconds) { settings.durationSeconds = seconds; }));
  flags.String(&settings.until, "until", "",
               "With -live: end the recording at wall-clock `date` (2027-01-04T20:30:00Z)",
               keepParsed(ParseWallClock,
                          [&settings](int64_t millis) { settings.untilMillis = millis; }));
}

}  // namespace

void RegisterOptions(FlagSet& flags, Settings& settings) {
  settings = Settings();
  flags.StringList(&settings.headers, "H",
                   "Send `header` (\"Name: value\") with every request; repeatable",
                   keepParsed(ParseHeaderField, [&settings](auto field) {
                     settings.headerFields.push_back(std::move(field));
                   }));
  flags.String(&settings.cookieFile, "cookies", "",
               "Send the cookies of Netscape-format cookie `file` where they apply");
  flags.String(&settings.variant, "variant", "",
               "Download variant `best|worst|N|what` of a master playlist (N: its number "
               "in the listing; what: 720p, 1280x720, 720p- (at most), h264|hevc|av1|vp9, "
               "joined by commas)",
               keepParsed(ParseVariantChoice, [&settings](VariantChoice choice) {
                 settings.variantChoice = choice;
               }));
  flags.String(&settings.audio, "audio", "",
               "Join audio `lang|name|N|all` of the chosen variant (N: its number in the "
               "listing; default: the group's default)",
               keepParsed(ParseRenditionChoice, [&settings](RenditionChoice choice) {
                 settings.audioChoice = std::move(choice);
               }));
  flags.String(&settings.subs, "subs", "",
               "Add subtitles `lang|name|N|all` of the chosen variant (tracks of a .mkv "
               "output, else .vtt files beside it)",
               keepParsed(ParseRenditionChoice, [&settings](RenditionChoice choice) {
                 settings.subsChoice = std::move(choice);
               }));
  flags.Bool(&settings.separate, "separate", false,
             "Keep a separate audio rendition in a file of its own instead of joining it "
             "with the video");
  flags.Bool(&settings.split, "split", false,
             "Write one file per discontinuity stretch (name.1.ext, name.2.ext, ...), each "
             "with its own timeline from 0");
  flags.Bool(&settings.list, "list", false,
             "List the playlist (a master's variants and renditions, a media playlist's "
             "kind, segments and duration) on standard output and exit");
  flags.Bool(&settings.json, "json", false,
             "With -list: the listing as one JSON document; with a download: events as JSON "
             "lines on standard error instead of the log lines");
  flags.Bool(&settings.version, "version", false,
             "Print the versions of hlsfetch, libcurl, OpenSSL and libavformat and exit");
  flags.String(&settings.input, "i", "", "`file or URL` to read");
  flags.String(&settings.output, "o", "", "Write to `file`");
  flags.String(&settings.tmpDir, "t", "",
               "Temp directory to store downloaded parts");
  flags.Int64(&settings.thread, "thread", 1,
              "Concurrent downloading threads. Suggestion: <= 32 (no hard "
              "limit imposed)");
  flags.String(&settings.userAgent, "UA", kDefaultUA, "Send User-Agent to server");
  flags.String(&settings.baseURL, "baseurl", "",
               "Base URL to reference (useful when m3u8 file is local file)");
  flags.String(&settings.key, "key", "",
               "Decryption key, overrides key declared in m3u8 (in 32-char "
               "hex form)");
  flags.Bool(&settings.raw, "raw", false,
             "Don't attempt to decrypt. Usually you should also turn on "
             "nomerge");
  flags.Bool(&settings.noMerge, "nomerge", false,
             "Don't attempt to merge segments (segments stay in the tmp "
             "directory)");
  flags.Int64(&settings.retry, "retry", 3, "retry `num` times after failure", checkRetryOption);
  flags.Bool(&settings.resume, "resume", false,
             "Keep the segments an interrupted run of the same stream stored in the tmp "
             "directory");
  flags.Bool(&settings.live, "live", false,
             "Record a live playlist until it ends or until SIGINT/SIGTERM, then merge");
  registerTimeOptions(flags, settings);
  flags.Int64(&settings.buffer, "buffer", 8,
              "Memory in `MiB` for segments that finish ahead of their turn (beyond it they "
              "wait in the tmp directory)");
  flags.String(&settings.caCert, "cacert", "",
               "Trust the certificates of PEM `file` instead of the system's");
  flags.Bool(&settings.quiet, "q", false,
             "Quiet: only warnings, errors and one closing \"done:\" line");
  registerPace(flags, settings);
  registerLeavingOut(flags, settings);
}

std::expected<std::vector<uint8_t>, Error> KeyFromHex(std::string_view text) {
  auto key = DecodeHex(text);
  if (!key)
    return std::unexpected(Error::Wrap("invalid key given", key.error()));
  if (key->size() != 16) {
    return std::unexpected(
        Error::New("please provide key in 32-char hex form"));
  }
  return key;
}

std::string BaseURLFor(std::string_view input, std::string_view baseURL) {
  if (baseURL.empty()) {
    // Text, not a parsed URL: a "/" in a query counts like any other. For a
    // URL this is what the progress line shows; its URIs resolve against
    // the URL itself (LocateInPlaylist), so a query never enters a
    // segment's path.
    // A local path ends its directory at the system's separators ('\'
    // too on Windows); a URL at '/' alone.
    const bool url = IsHttpUrl(input);
    size_t slash = input.size();
    while (slash > 0 && !(url ? input[slash - 1] == '/' : IsPathSeparator(input[slash - 1]))) {
      --slash;
    }
    if (slash == 0) return "";
    return std::string(input.substr(0, slash));
  }
  std::string out(baseURL);
  if (out.back() != '/') out += '/';
  return out;
}

Error CheckOutput(const std::string& output, const std::string& input, const WorkDir& dir) {
  const std::string parent = DirName(output);
  auto parentInfo = StatPath(parent);
  if (!parentInfo || !parentInfo->directory) {
    return Error::New("output directory " + parent + " does not exist");
  }
  auto there = StatPath(output);
  if (there && !there->regular) {
    // A device or a FIFO is written as it is.
    if (there->directory) return Error::New("output file " + output + " is a directory");
    return Error();
  }
  if (!DirectoryWritable(parent)) {
    return Error::New("output directory " + parent + " is not writable");
  }
  if (dir.Owns(output)) {
    return Error::New("output file " + output +
                      " is one of the run's temporary files; choose another with -o or -t");
  }
  if (there && !IsHttpUrl(input)) {
    auto in = StatPath(input);
    if (in && in->id == there->id) {
      return Error::New("output file " + output + " is the playlist itself");
    }
  }
  return Error();
}

Error PrintVersion() {
  const std::string text = VersionText();
  auto out = File::OpenStdout();
  if (!out) return Error::Wrap("write version", out.error());
  Error err = out->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).err;
  if (!err) err = out->CloseChecked();
  if (err) return Error::Wrap("write version", err);
  return Error();
}

namespace {

// What -o is, decided once: every step after sees standard output as "-"
// and a file under its real name, beside which its part file goes.
std::expected<std::optional<OutputTarget>, Error> resolveOutput(Settings& s) {
  if (s.noMerge || s.output.empty() || s.list) return std::nullopt;
  auto resolved = ResolveOutput(s.output);
  if (!resolved) return std::unexpected(resolved.error());
  s.output = resolved->kind == OutputKind::kStdout ? std::string(kStdoutOutput) : resolved->path;
  return std::optional<OutputTarget>(std::move(*resolved));
}

// The separate audio files resolved and locked like the video's output.
Error lockSeparateOutputs(MediaPlan& plan, const Settings& s, std::vector<OutputLock>& locks) {
  if (s.noMerge || (plan.join != JoinKind::kNone && !s.separate)) return Error();
  for (RenditionPlan& a : plan.audio) {
    auto target = ResolveOutput(a.track.output);
    if (!target) return target.error();
    auto locked = OutputLock::Take(*target, a.track.output);
    if (!locked) return locked.error();
    locks.push_back(std::move(*locked));
    if (target->kind == OutputKind::kFile) a.track.output = target->path;
  }
  return Error();
}

// Each rendition's directory below -t, made ready and locked, and its
// separate output locked.
Error prepareRenditions(const Settings& s, MediaPlan& plan, WorkDir& dir,
                        std::deque<WorkDir>& dirs, std::vector<OutputLock>& locks) {
  for (const auto* kind : {&plan.audio, &plan.subs}) {
    for (const RenditionPlan& r : *kind) {
      dirs.emplace_back(JoinPath(s.tmpDir, r.track.dirName));
      if (Error err = prepareRenditionDir(s, plan, r, dir, dirs.back())) {
        dirs.pop_back();
        return err;
      }
    }
  }
  return lockSeparateOutputs(plan, s, locks);
}

// After a complete run: which files hold what, when the renditions went
// to files of their own, and the renditions' directories let go (removed
// when their files are gone into the output).
void finishRenditions(const Settings& s, const MediaPlan& plan, std::deque<WorkDir>& dirs) {
  if (!s.noMerge && plan.join != JoinKind::kStream) {
    std::vector<std::string> parts;
    if (plan.join == JoinKind::kNone || s.separate) {
      for (const RenditionPlan& a : plan.audio) parts.push_back(a.track.output);
    }
    if (!parts.empty()) {
      std::string audio = parts[0];
      for (size_t i = 1; i < parts.size(); ++i) audio += ", " + parts[i];
      logger.Println("video:", plan.video.output + ",", "audio:", audio);
    }
    std::string subs;
    for (const RenditionPlan& t : plan.subs) {
      if (!t.vttFile.empty()) subs += (subs.empty() ? "" : ", ") + t.vttFile;
    }
    if (!subs.empty()) logger.Println("subtitles:", subs);
  }
  for (WorkDir& d : dirs) {
    if (s.noMerge) {
      d.Unlock();
    } else {
      d.RemoveIfEmpty();
    }
  }
}

// The files a complete run leaves: the output (its directory with
// -nomerge), separate audio files, .vtt files.
std::vector<std::string> runFiles(const Settings& s, const MediaPlan& plan, const WorkDir& dir) {
  if (s.noMerge) return {dir.shown()};
  std::vector<std::string> files{plan.video.output};
  if (plan.join == JoinKind::kNone || s.separate) {
    for (const RenditionPlan& a : plan.audio) files.push_back(a.track.output);
  }
  for (const RenditionPlan& t : plan.subs) {
    if (!t.vttFile.empty()) files.push_back(t.vttFile);
  }
  return files;
}

// The one closing "done:" line of -q, or the "done" event of -json, after
// everything (joins, renditions' files) is done: what the tracks' lines
// said, added up.
void tellDone(const Settings& s, const MediaPlan& plan, const WorkDir& dir,
              std::chrono::steady_clock::duration elapsed) {
  const Progress::Totals totals = progress.totals();
  const std::vector<std::string> files = runFiles(s, plan, dir);
  if (s.quiet) {
    logger.Closing(DoneLine(static_cast<uint64_t>(totals.segments),
                            static_cast<uint64_t>(totals.bytes), elapsed, files.front()));
  }
  WriteEvent("done", [&](JsonWriter& w) {
    w.Key("files").BeginArray();
    for (const std::string& f : files) w.String(f);
    w.EndArray().Key("segments").Int(totals.segments).Key("bytes").Int(totals.bytes);
    w.Key("duration").Number(std::chrono::duration<double>(elapsed).count());
    w.Key("gaps").Int(totals.gaps);
  });
}

// The settings of a run made final, and what -o is.
struct ReadySettings {
  Settings settings;
  std::optional<OutputTarget> target;
  // Whether settings.tmpDir is the run's own directory below -t.
  bool ownTmpDir = false;
};

// The settings made ready for the run, before anything is created or
// asked for: -o resolved, the checks, the cookie file read, the base URL.
// The last step that writes them: the run only reads what it returns.
std::expected<ReadySettings, RunFailure> readySettings(Settings s) {
  auto refuse = [](const Error& err) { return std::unexpected(FailureOf(err)); };
  auto target = resolveOutput(s);
  if (!target) return refuse(target.error());
  // A reader of a pipe that goes away, standard output's or a FIFO's,
  // ends the run with a line instead of a silent death.
  if (*target && (*target)->kind != OutputKind::kFile) IgnoreBrokenPipe();
  // The pipe carries the media bytes alone.
  if (s.output == kStdoutOutput) logger.SetFd(kStderrFd);
  if (Error err = checkSettings(s)) return refuse(err);
  // A leftover argument is most often the playlist without its -i; the
  // others are named, so that an option written after the playlist is not
  // taken for one that was read.
  if (std::string ignored = TakePlaylistArgument(s.arguments, s); !ignored.empty()) {
    logErr.Println(ignored);
  }
  // Read once, before any request, for every client of the run. No signal
  // is caught yet: Ctrl-C ends a long read at once.
  if (!s.cookieFile.empty()) {
    auto jar = CookieJar::Load(s.cookieFile);
    if (!jar && jar.error().Is(ErrBadCookieFile)) {
      // Refused like a bad option.
      return std::unexpected(RunFailure{2, jar.error().message(), 0, "usage"});
    }
    if (!jar) return refuse(jar.error());
    s.cookies = std::move(*jar);
  }
  s.caCert = CaFileFor(s, [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  });
  // A file that cannot be read would fail every https request with a
  // line about certificates; a missing one should be named as such. A
  // FIFO would hold the run before its first line, waiting for a writer.
  if (!s.caCert.empty()) {
    bool regular = false;
    auto file = File::OpenReadNoWait(s.caCert, &regular);
    if (!file) return refuse(Error::Wrap("CA certificates", file.error()));
    if (!regular) {
      return refuse(Error::New("CA certificates " + s.caCert + " is not a regular file"));
    }
  }
  if (s.rateLimit > 0) s.rateLimiter = std::make_shared<RateLimit>(s.rateLimit, s.thread);
  if (IsHttpUrl(s.input)) {
    s.site = s.input;
  } else if (IsHttpUrl(s.baseURL)) {
    s.site = s.baseURL;
  }
  if (s.baseURL.empty() && IsHttpUrl(s.input)) s.playlistURL = s.input;
  s.baseURL = BaseURLFor(s.input, s.baseURL);
  // A run that joins its segments keeps its files in a directory of its
  // own below -t: runs with other outputs share -t without meeting.
  bool ownTmpDir = false;
  if (!s.noMerge) {
    std::string own = RunTempDir(s.tmpDir, s.output, s.resume);
    ownTmpDir = own != s.tmpDir;
    s.tmpDir = std::move(own);
  }
  return ReadySettings{std::move(s), std::move(*target), ownTmpDir};
}

// The temporary directory and the output taken for this run alone, after
// the checks that can be made before anything is downloaded (a whole
// download must not end in "cannot create the output").
Error takeDirAndOutput(const Settings& s, const std::optional<OutputTarget>& target,
                       const std::string& shownOutput, bool ownDir, WorkDir& dir,
                       OutputLock& outputLock) {
  if (Error err = ownDir ? dir.PrepareOwn() : dir.Prepare()) return err;
  if (!s.noMerge && s.output != kStdoutOutput) {
    if (Error err = CheckOutput(s.output, s.input, dir)) return err;
  }
  // Two runs writing one output would each join their segments into the
  // other's part file. Asked first: two such runs share a directory too,
  // and the output is what the second should be told of.
  if (target) {
    auto locked = OutputLock::Take(*target, shownOutput);
    if (!locked) return locked.error();
    outputLock = std::move(*locked);
  }
  // Two runs in one directory would join each other's segments.
  if (Error err = dir.Lock()) {
    outputLock.Release();
    return err;
  }
  return Error();
}

// The run's own directory below -t goes once nothing is left in it.
void removeIfEmpty(bool ownDir, WorkDir& dir) {
  if (ownDir) dir.RemoveIfEmpty();
}

// The run's plan. Until the recording starts, a signal stops the run as
// any other: a slow first load must not hold up Ctrl-C.
std::expected<MediaPlan, Error> planBeforeRecording(const Settings& s, Client& client,
                                                    std::stop_source& stop,
                                                    std::stop_source& finish) {
  std::stop_callback early(finish.get_token(), [&stop] { stop.request_stop(); });
  return PlanRun(s, client, stop.get_token());
}

// The console mode of a run, and its totals from none. A listing's -json
// is its document's; its lines stay lines.
void startConsole(const Settings& given) {
  SetConsoleMode(given.list    ? ConsoleMode::kText
                 : given.json  ? ConsoleMode::kJson
                 : given.quiet ? ConsoleMode::kQuiet
                               : ConsoleMode::kText);
  progress.ResetTotals();
}

}  // namespace

RunResult Run(const Settings& given) {
  startConsole(given);
  const auto started = std::chrono::steady_clock::now();
  // Options that go only with others are refused as a bad option is.
  if (Error err = checkTogether(given)) return std::unexpected(RunFailure{2, err.message(), 0});
  const std::string& shownOutput = given.output;
  auto ready = readySettings(given);
  if (!ready) return std::unexpected(ready.error());
  if (ready->settings.list) return ListPlaylist(ready->settings);
  // Checked and made final: from here on the run and each of its tracks
  // (TrackPlan) only read them.
  const Settings s = std::move(ready->settings);
  const std::optional<OutputTarget> target = std::move(ready->target);
  WorkDir dir(s.tmpDir);
  OutputLock outputLock;
  const bool ownDir = ready->ownTmpDir;
  if (Error err = takeDirAndOutput(s, target, shownOutput, ownDir, dir, outputLock)) {
    // Another run's directory is that run's to remove.
    if (!err.Is(ErrLocked)) removeIfEmpty(ownDir, dir);
    return std::unexpected(FailureOf(err));
  }
  std::vector<OutputLock> renditionLocks;

  // Each rendition's temporary files, in a directory of its own below -t:
  // its segments' numbers are the video's too.
  std::deque<WorkDir> renditionDirs;
  // Stopping the run (Ctrl-C, or a failure) stops the requests of the main
  // client as well as the workers'. In a recording, SIGINT and SIGTERM end
  // the recording instead (what is in flight is finished and everything
  // stored is merged).
  std::stop_source stop;
  std::stop_source finish;
  StopOnSignals signals(s.live ? finish : stop);
  // Announced once a signal stops the run: whatever comes after these
  // lines, a stop ends it with its own line.
  logger.Println("using base URL:", RedactUrl(s.baseURL));
  logger.Println("decoding m3u8 from:", RedactUrl(s.input));
  bool recording = false;
  auto fail = [&](const Error& err) {
    progress.Stop();
    // The temporary files stay for the user; the lock files need not.
    for (WorkDir& d : renditionDirs) d.Unlock();
    dir.Unlock();
    removeIfEmpty(ownDir, dir);
    outputLock.Release();
    renditionLocks.clear();
    return std::unexpected(FailureOf(err, recording ? 0 : signals.caught(), s.output));
  };
  // Without it a Ctrl-C would kill the run mid-write instead of ending it.
  if (Error err = signals.error()) return fail(err);
  // The trusted roots, read once for this client and the workers'.
  Client client(
      ClientOptionsFor(s, stop.get_token(), std::make_shared<TrustStore>(s.caCert)));
  auto planned = planBeforeRecording(s, client, stop, finish);
  if (!planned) return fail(planned.error());
  recording = s.live;  // from here a signal ends the recording, which is kept
  MediaPlan& plan = *planned;
  if (Error err = prepareRenditions(s, plan, dir, renditionDirs, renditionLocks)) {
    return fail(err);
  }

  // A live progress line on standard error, only when it is a terminal:
  // redirected logs stay exactly as they are. With -json, its events.
  progress.SetRateCap(s.rateLimit);
  if (!s.quiet || s.json) progress.Start(kStderrFd);
  Error failed = Deliver(plan, client, dir, renditionDirs, stop, finish.get_token());
  progress.Stop();
  if (failed) return fail(failed);
  finishRenditions(s, plan, renditionDirs);
  tellDone(s, plan, dir, std::chrono::steady_clock::now() - started);
  dir.Unlock();
  removeIfEmpty(ownDir, dir);
  outputLock.Release();
  renditionLocks.clear();
  return {};
}

}  // namespace hlsfetch
