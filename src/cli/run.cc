
#include "cli/run.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/file.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/quote.h"
#include "base/signals.h"
#include "base/url.h"
#include "cli/failure.h"
#include "cli/version.h"
#include "hls/playlist.h"
#include "hls/variant.h"
#include "net/client.h"
#include "net/cookies.h"
#include "net/location.h"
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

Error checkRetryOption(std::string_view text) {
  auto n = ParseIntLiteral(text);
  // Text that is no number is refused by the parser's own words.
  if (n && *n < 0) return Error::New("must be 0 or more");
  return Error();
}

// `s` for the media playlist at `location` (a variant's or a rendition's),
// read from `readFrom` (where redirects led): its URIs resolve against
// that, as those of -i do without -baseurl.
Settings forPlaylistAt(Settings s, const std::string& location, const std::string& readFrom) {
  s.input = location;
  s.playlistURL = IsHttpUrl(readFrom) ? readFrom : "";
  s.baseURL = BaseURLFor(readFrom, "");
  return s;
}

// How the run's own requests (playlists, keys) are tried again: as
// segments are.
RetryOptions retryFor(const Settings& s, std::stop_token stop) {
  RetryOptions options;
  options.retry = s.retry;
  options.stop = std::move(stop);
  return options;
}

// A media playlist of a master playlist: its variables are the master's to
// import.
std::expected<LoadedPlaylist, Error> loadMedia(const Settings& s, Client& client,
                                               const Playlist& master,
                                               const std::string& location,
                                               std::stop_token stop) {
  auto media = LoadPlaylist(client, location, retryFor(s, std::move(stop)), master.variables);
  if (media && media->playlist.kind != PlaylistKind::kMedia) {
    media = std::unexpected(NotMediaError());
  }
  return media;
}

// The media playlists a run downloads, each with the settings it is
// downloaded with: the one given, or a master playlist's chosen variant and
// its separate audio rendition.
struct MediaPlan {
  Settings video;
  Playlist videoPlaylist;
  std::optional<Settings> audio;  // none: no separate audio to download
  Playlist audioPlaylist;
};

// An error of the run and the stage it came from.
struct StageError {
  RunStage stage;
  Error err;
};

// The plan for the master playlist read with `s`: lists its variants on
// logErr when -variant is not given (the error then is the run's usual one
// for a master playlist), else logs the chosen variant and loads its media
// playlist, and its audio rendition's unless the output is no file.
std::expected<MediaPlan, StageError> planMaster(const Settings& s, Client& client,
                                                const Playlist& master, std::stop_token stop) {
  auto locate = [&s](std::string_view uri) {
    return LocateInPlaylist(s.playlistURL, s.baseURL, uri);
  };
  auto undecodable = [](const Error& err) {
    return std::unexpected(StageError{RunStage::kPlaylist, err});
  };
  auto unchosen = [](const Error& err) {
    return std::unexpected(StageError{RunStage::kVariant, err});
  };
  if (!s.variantChoice) {
    for (size_t i = 0; i < master.variants.size(); ++i) {
      const VariantEntry& v = master.variants[i];
      logErr.Println("variant " + std::to_string(i + 1) + ":", DescribeVariant(v, locate(v.uri)));
    }
    // The other languages and the subtitles a site offers, under the
    // variants that name their groups.
    for (const std::string& line : DescribeRenditions(master, locate)) logErr.Output(line);
    logErr.Println("choose one with -variant best|worst|N");
    return undecodable(NotMediaError());
  }
  auto index = ChooseVariant(master, *s.variantChoice);
  if (!index) return unchosen(index.error());
  const VariantEntry& chosen = master.variants[*index];
  const std::string location = locate(chosen.uri);
  logger.Println("chose variant " + std::to_string(*index + 1) + ":",
                 DescribeVariant(chosen, location));
  MediaPlan plan;
  auto media = loadMedia(s, client, master, location, stop);
  if (!media) return undecodable(media.error());
  plan.video = forPlaylistAt(s, location, media->url);
  plan.videoPlaylist = std::move(media->playlist);

  auto rendition = AudioRendition(master, chosen);
  if (!rendition) return plan;
  const std::string audioLocation = locate(rendition->uri);
  if (!s.noMerge && IsDirectOutput(s.output)) {
    // A second stream has nowhere to go beside a pipe or a device.
    logErr.Println("audio rendition " + Quote(rendition->name) +
                   " not downloaded: the output is not a file");
    return plan;
  }
  logger.Println("audio rendition " + Quote(rendition->name) + ":", RedactUrl(audioLocation));
  media = loadMedia(s, client, master, audioLocation, stop);
  if (!media) return undecodable(media.error());
  plan.audio = forPlaylistAt(s, audioLocation, media->url);
  plan.audio->output = AudioOutputPath(s.output, MediaExtension(media->playlist));
  plan.audioPlaylist = std::move(media->playlist);
  return plan;
}

// The plan for the playlist of -i: itself when it is a media playlist,
// else what planMaster makes of it; a recording leaves a separate audio
// rendition out.
std::expected<MediaPlan, StageError> planRun(Settings& s, Client& client, std::stop_token stop) {
  auto pl = LoadPlaylist(client, s.input, retryFor(s, stop));
  if (!pl) return std::unexpected(StageError{RunStage::kPlaylist, pl.error()});
  // Relative URIs resolve against where the playlist was read from, after
  // redirects; the journal still knows the stream by the URL asked for.
  if (!s.playlistURL.empty() && IsHttpUrl(pl->url) && pl->url != s.input) {
    s.playlistURL = pl->url;
    const std::string base = BaseURLFor(pl->url, "");
    if (base != s.baseURL) {
      s.baseURL = base;
      logger.Println("using base URL:", RedactUrl(s.baseURL));
    }
  }
  MediaPlan plan{s, std::move(pl->playlist), std::nullopt, Playlist()};
  if (plan.videoPlaylist.kind == PlaylistKind::kMaster) {
    auto fromMaster = planMaster(s, client, plan.videoPlaylist, stop);
    if (!fromMaster) return fromMaster;
    plan = std::move(*fromMaster);
  } else if (!s.variant.empty()) {
    logErr.Println("-variant ignored: " + RedactUrl(s.input) + " is a media playlist");
  }
  if (plan.audio && s.live && MayGrow(plan.videoPlaylist)) {
    // Recorded one after the other, the audio's segments would have left
    // its playlist by the time the video's recording ends.
    logErr.Println("separate audio rendition not recorded: -live records one playlist");
    plan.audio.reset();
  }
  // An empty output would pass for a complete one.
  const bool recording = s.live && MayGrow(plan.videoPlaylist);
  if (Error err = RequireSegments(plan.videoPlaylist, recording)) {
    return std::unexpected(StageError{RunStage::kCheck, err});
  }
  if (plan.audio) {
    if (Error err = RequireSegments(plan.audioPlaylist, false)) {
      return std::unexpected(StageError{RunStage::kCheck, err});
    }
  }
  return plan;
}

// The checks of the settings alone, in the order a user meets them, and
// -key decoded into customKey.
Error checkSettings(Settings& s) {
  if (!s.noMerge && s.output.empty()) return Error::New("output file must be specified");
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
  return Error();
}

// The audio rendition's own directory made ready: created, neither output
// one of either directory's temporary files, locked.
Error prepareAudioDir(const Settings& s, const MediaPlan& plan, WorkDir& dir, WorkDir& audioDir) {
  if (Error err = audioDir.PrepareOwn()) return err;
  if (!s.noMerge) {
    for (const WorkDir* d : {&dir, &audioDir}) {
      for (const std::string& out : {plan.video.output, plan.audio->output}) {
        if (Error err = CheckOutput(out, s.input, *d)) return err;
      }
    }
  }
  return audioDir.Lock();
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
               "Download variant `best|worst|N` of a master playlist (N: its number "
               "in the listing)",
               keepParsed(ParseVariantChoice, [&settings](VariantChoice choice) {
                 settings.variantChoice = choice;
               }));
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
  flags.Int64(&settings.buffer, "buffer", 8,
              "Memory in `MiB` for segments that finish ahead of their turn (beyond it they "
              "wait in the tmp directory)");
  flags.String(&settings.caCert, "cacert", "",
               "Trust the certificates of PEM `file` instead of the system's");
  flags.Bool(&settings.quiet, "q", false,
             "Quiet: no line per segment and no progress line");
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
    // A URL's query may hold "/" (signed URLs do): the base comes from its
    // path alone.
    if (IsHttpUrl(input)) return BaseOfUrl(input);
    size_t slash = input.rfind('/');
    if (slash == std::string_view::npos) return "";
    return std::string(input.substr(0, slash + 1));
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

// The video's download, then the separate audio's, if any.
Error downloadPlan(const MediaPlan& plan, Client& client, WorkDir& dir,
                   std::optional<WorkDir>& audioDir, std::stop_source stop,
                   std::stop_token finish) {
  Error err = download(DownloadOptionsFor(plan.video, stop.get_token(), client.trust()), client,
                       dir, plan.videoPlaylist, stop, std::move(finish));
  if (!err && plan.audio) {
    err = download(DownloadOptionsFor(*plan.audio, stop.get_token(), client.trust()), client,
                   *audioDir, plan.audioPlaylist, stop);
  }
  return err;
}

// What -o is, decided once: every step after sees standard output as "-"
// and a file under its real name, beside which its part file goes.
std::expected<std::optional<OutputTarget>, Error> resolveOutput(Settings& s) {
  if (s.noMerge || s.output.empty()) return std::nullopt;
  auto resolved = ResolveOutput(s.output);
  if (!resolved) return std::unexpected(resolved.error());
  s.output = resolved->kind == OutputKind::kStdout ? std::string(kStdoutOutput) : resolved->path;
  return std::optional<OutputTarget>(std::move(*resolved));
}

// The audio's output resolved and locked like the video's.
Error lockAudioOutput(MediaPlan& plan, const Settings& s, OutputLock& lock) {
  if (s.noMerge || !plan.audio) return Error();
  auto target = ResolveOutput(plan.audio->output);
  if (!target) return target.error();
  auto locked = OutputLock::Take(*target, plan.audio->output);
  if (!locked) return locked.error();
  lock = std::move(*locked);
  if (target->kind == OutputKind::kFile) plan.audio->output = target->path;
  return Error();
}

// The settings made ready for the run, before anything is created or
// asked for: -o resolved, the checks, the cookie file read, the base URL.
std::expected<std::optional<OutputTarget>, RunFailure> readySettings(Settings& s) {
  auto refuse = [](const Error& err) {
    return std::unexpected(FailureOf(RunStage::kCheck, err));
  };
  auto target = resolveOutput(s);
  if (!target) return refuse(target.error());
  if (s.output == kStdoutOutput) {
    // The pipe carries the media bytes alone; and a reader that goes away
    // ends the run with a line instead of a silent death.
    logger.SetFd(kStderrFd);
    IgnoreBrokenPipe();
  }
  if (Error err = checkSettings(s)) return refuse(err);
  // Read once, before any request, for every client of the run. No signal
  // is caught yet: Ctrl-C ends a long read at once.
  if (!s.cookieFile.empty()) {
    auto jar = CookieJar::Load(s.cookieFile);
    if (!jar && jar.error().Is(ErrBadCookieFile)) {
      // Refused like a bad option.
      return std::unexpected(RunFailure{2, jar.error().message(), 0});
    }
    if (!jar) return refuse(jar.error());
    s.cookies = std::move(*jar);
  }
  s.caCert = CaFileFor(s, [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  });
  // A file that cannot be read would fail every https request with a
  // line about certificates; a missing one should be named as such.
  if (!s.caCert.empty()) {
    if (auto file = File::OpenRead(s.caCert); !file) {
      return refuse(Error::Wrap("CA certificates", file.error()));
    }
  }
  if (s.baseURL.empty() && IsHttpUrl(s.input)) s.playlistURL = s.input;
  s.baseURL = BaseURLFor(s.input, s.baseURL);
  return std::move(*target);
}

// The temporary directory and the output taken for this run alone, after
// the checks that can be made before anything is downloaded (a whole
// download must not end in "cannot create the output").
Error takeDirAndOutput(const Settings& s, const std::optional<OutputTarget>& target,
                       const std::string& shownOutput, WorkDir& dir, OutputLock& outputLock) {
  if (Error err = dir.Prepare()) return err;
  if (!s.noMerge && s.output != kStdoutOutput) {
    if (Error err = CheckOutput(s.output, s.input, dir)) return err;
  }
  // Two runs in one directory would join each other's segments.
  if (Error err = dir.Lock()) return err;
  // Two runs writing one output would each join their segments into the
  // other's part file.
  if (target) {
    auto locked = OutputLock::Take(*target, shownOutput);
    if (!locked) {
      dir.Unlock();
      return locked.error();
    }
    outputLock = std::move(*locked);
  }
  return Error();
}

}  // namespace

RunResult Run(Settings s) {
  if (s.version) {
    if (Error err = PrintVersion()) return std::unexpected(FailureOf(RunStage::kCheck, err));
    return {};
  }
  const std::string shownOutput = s.output;
  auto target = readySettings(s);
  if (!target) return std::unexpected(target.error());
  WorkDir dir(s.tmpDir);
  OutputLock outputLock;
  if (Error err = takeDirAndOutput(s, *target, shownOutput, dir, outputLock)) {
    return std::unexpected(FailureOf(RunStage::kCheck, err));
  }
  OutputLock audioOutputLock;

  logger.Println("using base URL:", RedactUrl(s.baseURL));
  logger.Println("decoding m3u8 from:", RedactUrl(s.input));

  // A separate audio rendition's temporary files, in a directory of their
  // own below -t: its segments' numbers are the video's too.
  std::optional<WorkDir> audioDir;
  // Stopping the run (Ctrl-C, or a failure) stops the requests of the main
  // client as well as the workers'. In a recording, SIGINT and SIGTERM end
  // the recording instead (what is in flight is finished and everything
  // stored is merged).
  std::stop_source stop;
  std::stop_source finish;
  StopOnSignals signals(s.live ? finish : stop);
  bool recording = false;
  auto fail = [&](RunStage stage, const Error& err) {
    progress.Stop();
    // The temporary files stay for the user; the lock files need not.
    if (audioDir) audioDir->Unlock();
    dir.Unlock();
    outputLock.Release();
    audioOutputLock.Release();
    return std::unexpected(FailureOf(stage, err, recording ? 0 : signals.caught()));
  };
  // The trusted roots, read once for this client and the workers'.
  Client client(
      ClientOptionsFor(s, stop.get_token(), std::make_shared<TrustStore>(s.caCert)));
  std::optional<MediaPlan> loaded;
  {
    // Until the recording starts, a signal stops the run as any other: a
    // slow first load must not hold up Ctrl-C.
    std::stop_callback early(finish.get_token(), [&stop] { stop.request_stop(); });
    auto planned = planRun(s, client, stop.get_token());
    if (!planned) return fail(planned.error().stage, planned.error().err);
    loaded = std::move(*planned);
  }
  recording = s.live;  // from here a signal ends the recording, which is kept
  MediaPlan& plan = *loaded;
  if (plan.audio) {
    audioDir.emplace(JoinPath(s.tmpDir, "audio"));
    if (Error err = prepareAudioDir(s, plan, dir, *audioDir)) return fail(RunStage::kCheck, err);
    if (Error err = lockAudioOutput(plan, s, audioOutputLock)) {
      return fail(RunStage::kCheck, err);
    }
  }

  // A live progress line on standard error, only when it is a terminal:
  // redirected logs stay exactly as they are.
  if (!s.quiet) progress.Start(kStderrFd);
  Error err = downloadPlan(plan, client, dir, audioDir, stop, finish.get_token());
  progress.Stop();
  if (err) return fail(RunStage::kDownload, err);
  if (plan.audio) {
    if (!s.noMerge) {
      logger.Println("video:", plan.video.output + ",", "audio:", plan.audio->output);
    }
    audioDir->Unlock();
    // Its files are gone into the output: the empty directory goes too.
    std::error_code ignored;
    if (!s.noMerge) std::filesystem::remove(audioDir->dir(), ignored);
  }
  dir.Unlock();
  outputLock.Release();
  audioOutputLock.Release();
  return {};
}

}  // namespace hlsfetch
