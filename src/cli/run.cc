
#include "cli/run.h"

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
#include "cli/media_options.h"
#include "cli/version.h"
#include "hls/variant.h"
#include "net/client.h"
#include "net/location.h"
#include "net/trust.h"
#include "pipeline/download.h"
#include "pipeline/worker.h"
#include "store/merge.h"
#include "store/workdir.h"

namespace hlsfetch {

namespace {

Error checkHeaderOption(std::string_view text) {
  auto field = ParseHeaderField(text);
  return field ? Error() : field.error();
}

Error checkVariantOption(std::string_view text) {
  auto choice = ParseVariantChoice(text);
  return choice ? Error() : choice.error();
}

// `s` for the media playlist at `location` (a variant's or a rendition's):
// its URIs resolve against its own location, as those of -i do without
// -baseurl.
Settings forPlaylistAt(Settings s, const std::string& location) {
  s.input = location;
  s.playlistURL = IsHttpUrl(location) ? location : "";
  s.baseURL = BaseURLFor(location, "");
  return s;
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

// The plan for the master playlist read with `s`: lists its variants on
// logErr when -variant is not given (the error then is the run's usual one
// for a master playlist), else logs the chosen variant and loads its media
// playlist, and its audio rendition's unless the output is no file. Errors
// are whole fatal lines.
std::expected<MediaPlan, Error> planMaster(const Settings& s, Client& client,
                                           const Playlist& master) {
  auto locate = [&s](std::string_view uri) {
    return LocateInPlaylist(s.playlistURL, s.baseURL, uri);
  };
  auto undecodable = [](const Error& err) {
    return std::unexpected(Error::Wrap("decode m3u8 file failed", err));
  };
  if (s.variant.empty()) {
    for (size_t i = 0; i < master.variants.size(); ++i) {
      const VariantEntry& v = master.variants[i];
      logErr.Println("variant " + std::to_string(i + 1) + ":", DescribeVariant(v, locate(v.uri)));
    }
    logErr.Println("choose one with -variant best|worst|N");
    return undecodable(NotMediaError());
  }
  auto choice = ParseVariantChoice(s.variant);
  if (!choice) return std::unexpected(choice.error());
  auto index = ChooseVariant(master, *choice);
  if (!index) return std::unexpected(index.error());
  const VariantEntry& chosen = master.variants[*index];
  const std::string location = locate(chosen.uri);
  logger.Println("chose variant " + std::to_string(*index + 1) + ":",
                 DescribeVariant(chosen, location));
  MediaPlan plan;
  plan.video = forPlaylistAt(s, location);
  auto media = decode(client, location);
  if (!media) return undecodable(media.error());
  plan.videoPlaylist = std::move(*media);

  auto rendition = AudioRendition(master, chosen);
  if (!rendition) return plan;
  const std::string audioLocation = locate(rendition->uri);
  if (!s.noMerge) {
    auto there = s.output == kStdoutOutput ? std::nullopt : StatPath(s.output);
    if (s.output == kStdoutOutput || (there && !there->regular)) {
      // A second stream has nowhere to go beside a pipe or a device.
      logErr.Println("audio rendition " + Quote(rendition->name) +
                     " not downloaded: the output is not a file");
      return plan;
    }
  }
  logger.Println("audio rendition " + Quote(rendition->name) + ":", RedactUrl(audioLocation));
  media = decode(client, audioLocation);
  if (!media) return undecodable(media.error());
  plan.audio = forPlaylistAt(s, audioLocation);
  plan.audio->output = AudioOutputPath(s.output, MediaExtension(*media));
  plan.audioPlaylist = std::move(*media);
  return plan;
}

}  // namespace

void RegisterOptions(FlagSet& flags, Settings& settings) {
  settings = Settings();
  flags.StringList(&settings.headers, "H",
                   "Send `header` (\"Name: value\") with every request; repeatable",
                   checkHeaderOption);
  flags.String(&settings.cookieFile, "cookies", "",
               "Send the cookies of Netscape-format cookie `file` where they apply");
  flags.String(&settings.variant, "variant", "",
               "Download variant `best|worst|N` of a master playlist (N: its number "
               "in the listing)",
               checkVariantOption);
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
  flags.Int64(&settings.retry, "retry", 3, "retry `num` times after failure");
  flags.Bool(&settings.resume, "resume", false,
             "Keep the segments an interrupted run of the same stream stored in the tmp "
             "directory");
  flags.Bool(&settings.live, "live", false,
             "Record a live playlist until it ends or until SIGINT/SIGTERM, then merge");
  RegisterMediaOptions(flags, settings);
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

Error CheckCookieFile(const std::string& path) {
  auto file = File::OpenRead(path);
  if (!file) return Error::Wrap("cookie file", file.error());
  auto info = StatPath(path);
  // Every client of the run reads it anew: a pipe would give its cookies
  // to the first one only.
  if (!info || !info->regular) return Error::New("cookie file " + path + " is not a regular file");
  return Error();
}

int Run(Settings s) {
  if (s.version) {
    WriteAll(1, VersionText());
    return 0;
  }
  const bool toStdout = s.output == kStdoutOutput;
  if (toStdout) {
    // The pipe carries the media bytes alone; and a reader that goes away
    // ends the run with a line instead of a silent death.
    logger.SetFd(kStderrFd);
    IgnoreBrokenPipe();
  }
  if (!s.noMerge && s.output.empty()) {
    logErr.Fatalln("output file must be specified");
  }
  if (!s.key.empty()) {
    auto key = KeyFromHex(s.key);
    if (!key) logErr.Fatalln(key.error().message());
    s.customKey = std::move(*key);
  }
  // The pipeline needs at least one worker: with none, the planner would
  // block for ever on a full queue that nobody drains.
  if (s.thread < 1) logErr.Fatalln("thread count must be at least 1");
  // libcurl would take a missing cookie file for an empty one, and every
  // request would go out without the cookies.
  if (!s.cookieFile.empty()) {
    if (Error err = CheckCookieFile(s.cookieFile)) logErr.Fatalln(err.message());
  }
  // A recording's earlier segments have left its playlist: nothing could
  // tell which stream a journal of it belonged to.
  if (s.resume && s.live) logErr.Fatalln("-resume cannot be used with -live");
  if (s.baseURL.empty() && IsHttpUrl(s.input)) s.playlistURL = s.input;
  s.baseURL = BaseURLFor(s.input, s.baseURL);

  // What can be known before anything is downloaded is checked before: a
  // whole download must not end in "cannot create the output".
  WorkDir dir(s.tmpDir);
  if (Error err = dir.Prepare()) logErr.Fatalln(err.message());
  if (!s.noMerge && !toStdout) {
    if (Error err = CheckOutput(s.output, s.input, dir)) logErr.Fatalln(err.message());
  }
  // Two runs in one directory would join each other's segments.
  if (Error err = dir.Lock()) logErr.Fatalln(err.message());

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
  auto fail = [&](const std::string& line) {
    progress.Stop();
    // The temporary files stay for the user; the lock files need not.
    if (audioDir) audioDir->Unlock();
    dir.Unlock();
    if (signals.caught() != 0 && !s.live) DieOfSignal(signals.caught());
    logErr.Fatalln(line);
  };
  // The system's roots, read once for this client and the workers'.
  Client client(ClientOptionsFor(s, stop.get_token(), std::make_shared<TrustStore>()));
  auto pl = loadPlaylist(client, s.input);
  if (!pl) fail("decode m3u8 file failed: " + pl.error().message());

  MediaPlan plan{s, std::move(*pl), std::nullopt, Playlist()};
  if (plan.videoPlaylist.kind == PlaylistKind::kMaster) {
    auto fromMaster = planMaster(s, client, plan.videoPlaylist);
    if (!fromMaster) fail(fromMaster.error().message());
    plan = std::move(*fromMaster);
  } else if (!s.variant.empty()) {
    logErr.Println("-variant ignored: " + RedactUrl(s.input) + " is a media playlist");
  }
  const bool recording = s.live && MayGrow(plan.videoPlaylist);
  if (plan.audio && recording) {
    // Recorded one after the other, the audio's segments would have left
    // its playlist by the time the video's recording ends.
    logErr.Println("separate audio rendition not recorded: -live records one playlist");
    plan.audio.reset();
  }
  if (plan.audio) {
    audioDir.emplace(JoinPath(s.tmpDir, "audio"));
    if (Error err = audioDir->Prepare()) fail(err.message());
    if (!s.noMerge) {
      // Neither output may be a temporary file of either directory.
      for (const WorkDir* d : {&dir, &*audioDir}) {
        for (const std::string& out : {plan.video.output, plan.audio->output}) {
          if (Error err = CheckOutput(out, s.input, *d)) fail(err.message());
        }
      }
    }
    if (Error err = audioDir->Lock()) fail(err.message());
  }

  // A live progress line on standard error, only when it is a terminal:
  // redirected logs stay exactly as they are.
  progress.Start(kStderrFd);
  Error err = download(plan.video, client, dir, plan.videoPlaylist, stop, finish.get_token());
  if (!err && plan.audio) err = download(*plan.audio, client, *audioDir, plan.audioPlaylist, stop);
  progress.Stop();
  if (err.Is(ErrBrokenPipe)) fail("standard output closed before the end of the stream");
  // A segment that failed every attempt, and a recording with gaps, have
  // their own lines.
  if (err.Is(ErrSegmentFailed) || err.Is(ErrRecordingGaps)) fail(err.message());
  if (err) fail("download failed: " + err.message());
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
  return 0;
}

}  // namespace hlsfetch
