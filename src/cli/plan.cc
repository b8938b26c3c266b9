#include "cli/plan.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "base/url.h"
#include "cli/run.h"
#include "hls/variant.h"
#include "hls/window.h"
#include "net/location.h"
#include "net/retry.h"
#include "store/filename.h"
#include "store/output.h"

namespace hlsfetch {

std::vector<const RenditionPlan*> MediaPlan::joined() const {
  std::vector<const RenditionPlan*> out;
  if (join == JoinKind::kNone) return out;
  for (const RenditionPlan& a : audio) {
    if (!video.settings->separate) out.push_back(&a);
  }
  for (const RenditionPlan& t : subs) {
    if (t.vttFile.empty()) out.push_back(&t);
  }
  return out;
}

namespace {

// The track of the media playlist at `location` (a variant's or a
// rendition's), read from `readFrom` (where redirects led): its URIs
// resolve against that, as those of -i do without -baseurl.
TrackPlan trackAt(const Settings& s, const std::string& location, const std::string& readFrom) {
  TrackPlan track = TrackPlanFor(s);
  track.input = location;
  track.playlistURL = IsHttpUrl(readFrom) ? readFrom : "";
  track.baseURL = BaseURLFor(readFrom, "");
  return track;
}

// How the run's own requests (playlists, keys) are tried again: as
// segments are.
RetryOptions retryFor(const Settings& s, std::stop_token stop) {
  RetryOptions options;
  options.retry = s.retry;
  options.stop = std::move(stop);
  return options;
}

// The media playlist that a master's variant (`variant`) or rendition at
// `index` names, loaded again through the master at -i: a fresh load for
// URLs that expired, in which the master's fresh token reaches the media
// playlist's URL. One attempt each (the load counts as one of the
// segment's).
PlaylistRefresh throughMaster(const Settings& s, bool variant, size_t index) {
  return [input = s.input, baseURL = s.baseURL, variant, index](Client& client)
             -> std::expected<Playlist, Error> {
    auto master = LoadPlaylist(client, input, OneAttempt());
    if (!master) return std::unexpected(master.error());
    const Playlist& m = master->playlist;
    const size_t count = variant ? m.variants.size() : m.renditions.size();
    if (m.kind != PlaylistKind::kMaster || index >= count) {
      return std::unexpected(Error::New("the master playlist no longer lists the track"));
    }
    const std::string& uri = variant ? m.variants[index].uri : m.renditions[index].uri;
    // As the first load resolved it (see PlanRun), against where the master was read from.
    const bool own = baseURL.empty() && IsHttpUrl(master->url);
    const std::string location = LocateInPlaylist(own ? master->url : "",
                                                  own ? BaseURLFor(master->url, "") : baseURL, uri);
    auto media = LoadPlaylist(client, location, OneAttempt(), m.variables);
    if (!media) return std::unexpected(media.error());
    if (media->playlist.kind != PlaylistKind::kMedia) return std::unexpected(NotMediaError());
    return std::move(media->playlist);
  };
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

std::unexpected<Error> undecodable(const Error& err) {
  return std::unexpected(InStage(ErrPlaylistStage, err));
}

// Whether a variant declares a picture: a resolution, or a video codec
// among its CODECS (an audio-only variant declares neither).
bool declaresVideo(const VariantEntry& v) {
  if (v.width > 0 && v.height > 0) return true;
  static constexpr std::string_view kVideo[] = {"avc1", "avc3", "hvc1", "hev1", "dvh1",
                                                "dvhe", "vp08", "vp09", "av01", "mp4v"};
  for (std::string_view rest = v.codecs; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view codec = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (codec.starts_with(' ')) codec.remove_prefix(1);
    for (std::string_view video : kVideo) {
      if (codec.starts_with(video)) return true;
    }
  }
  return false;
}

// The listing of a master playlist without -variant: its variants, then
// the other languages and the subtitles it offers.
void listMaster(const Playlist& master,
                const std::function<std::string(const std::string&)>& locate) {
  for (const std::string& line : ListingLines(master, locate)) logErr.Output(line);
  logErr.Println("choose one with -variant best|worst|N");
}

// Loads the renditions `chosen` (indices into master.renditions) of one
// kind, each with its track and its directory below -t.
std::expected<std::vector<RenditionPlan>, Error> loadRenditions(
    const Settings& s, Client& client, const Playlist& master,
    const std::vector<size_t>& chosen, RemuxInput::Kind kind,
    const std::function<std::string(const std::string&)>& locate, std::stop_token stop) {
  const bool audio = kind == RemuxInput::Kind::kAudio;
  std::vector<RenditionPlan> out;
  for (size_t index : chosen) {
    const RenditionEntry& r = master.renditions[index];
    // Its number in the listing, which counts each kind from 1.
    const auto number = static_cast<size_t>(std::count_if(
        master.renditions.begin(), master.renditions.begin() + static_cast<ptrdiff_t>(index) + 1,
        [&r](const RenditionEntry& e) { return e.type == r.type; }));
    const std::string location = locate(r.uri);
    logger.Println(std::string(audio ? "audio rendition " : "subtitles ") + Quote(r.name) + ":",
                   RedactUrl(location));
    auto media = loadMedia(s, client, master, location, stop);
    if (!media) return undecodable(media.error());
    if (Error err = RequireSegments(media->playlist, s.live && MayGrow(media->playlist))) {
      return std::unexpected(err);
    }
    RenditionPlan p;
    p.what = RemuxInput{kind, r.language, r.name, ""};
    p.track = trackAt(s, location, media->url);
    p.track.refresh = throughMaster(s, false, index);
    p.playlist = std::move(media->playlist);
    p.track.dirName =
        RenditionDirName(audio ? RenditionKind::kAudio : RenditionKind::kSubtitles, out.size());
    p.tag = RenditionTag(r, number);
    p.number = number;
    out.push_back(std::move(p));
  }
  return out;
}

// The plan for the master playlist of track `read`: lists it when
// -variant is not given, else loads the chosen variant and its renditions.
std::expected<MediaPlan, Error> planMaster(const Settings& s, const TrackPlan& read,
                                           Client& client, const Playlist& master,
                                           std::stop_token stop) {
  auto locate = [&read](const std::string& uri) {
    return LocateInPlaylist(read.playlistURL, read.baseURL, uri);
  };
  if (!s.variantChoice) {
    listMaster(master, locate);
    return undecodable(NotMediaError());
  }
  auto index = ChooseVariant(master, *s.variantChoice);
  if (!index) return std::unexpected(index.error());
  const VariantEntry& chosen = master.variants[*index];
  auto audio = ChooseAudio(master, chosen, s.audioChoice);
  if (!audio) return std::unexpected(audio.error());
  auto subs = ChooseSubtitles(master, chosen, s.subsChoice);
  if (!subs) return std::unexpected(subs.error());
  const std::string location = locate(chosen.uri);
  logger.Println("chose variant " + std::to_string(*index + 1) + ":",
                 DescribeVariant(chosen, location));
  MediaPlan plan;
  auto media = loadMedia(s, client, master, location, stop);
  if (!media) return undecodable(media.error());
  plan.video = trackAt(s, location, media->url);
  plan.video.refresh = throughMaster(s, true, *index);
  plan.videoPlaylist = std::move(media->playlist);
  plan.videoDeclared = declaresVideo(chosen);
  if (!s.noMerge && IsDirectOutput(s.output)) {
    // Text tracks have no place in a transport stream, nor files beside a
    // pipe; a separate audio has none beside it either.
    for (size_t i : *subs) {
      logErr.Println("subtitles " + Quote(master.renditions[i].name) +
                     " not downloaded: the output is not a file");
    }
    subs->clear();
    if (s.separate) {
      for (size_t i : *audio) {
        logErr.Println("audio rendition " + Quote(master.renditions[i].name) +
                       " not downloaded: the output is not a file");
      }
      audio->clear();
    }
  }
  auto audios = loadRenditions(s, client, master, *audio, RemuxInput::Kind::kAudio, locate, stop);
  if (!audios) return std::unexpected(audios.error());
  plan.audio = std::move(*audios);
  auto texts = loadRenditions(s, client, master, *subs, RemuxInput::Kind::kSubtitle, locate, stop);
  if (!texts) return std::unexpected(texts.error());
  plan.subs = std::move(*texts);
  return plan;
}

// The names of the files the run makes beside the output, each its own.
// Two renditions of one language ("English" and "English SDH") would
// share one, and so would a LANGUAGE that reads like such a name ("en",
// "en-3", "en"): a rendition whose name is taken gets its number after
// its tag, then a count, until the name is free.
class OwnNames {
 public:
  explicit OwnNames(const std::string& output) { taken_.insert(output); }

  // The name `named` gives `r`'s tag, made free; r.tag becomes the tag
  // used.
  std::string Claim(RenditionPlan& r,
                    const std::function<std::string(const std::string&)>& named) {
    const std::string base = r.tag;
    for (size_t count = 1;; ++count) {
      std::string name = named(r.tag);
      if (taken_.insert(name).second) return name;
      // Built in steps: g++ 12 warns falsely about "a" + to_string(n).
      r.tag = base;
      r.tag += '-';
      r.tag += std::to_string(r.number);
      if (count > 1) {
        r.tag += '-';
        r.tag += std::to_string(count);
      }
    }
  }

 private:
  std::set<std::string> taken_;
};

// Where each rendition goes, once the join is decided: a stored rendition
// into "joined<ext>" in its directory, a separate audio beside the
// output, subtitles into .vtt files beside it unless they are a track.
void placeOutputs(MediaPlan& plan, const Settings& s) {
  const bool mkv = plan.join == JoinKind::kFiles && plan.container == Container::kMatroska;
  OwnNames names(s.output);
  for (size_t i = 0; i < plan.audio.size(); ++i) {
    RenditionPlan& a = plan.audio[i];
    const std::string ext = MediaExtension(a.playlist);
    if (plan.join == JoinKind::kFiles && !s.separate) {
      a.track.output = JoinPath(JoinPath(s.tmpDir, a.track.dirName), JoinedName(ext));
    } else if (plan.join != JoinKind::kStream) {
      // The first audio's name has no tag, unless it is taken.
      const std::string first = a.tag;
      a.track.output = names.Claim(a, [&](const std::string& tag) {
        return AudioOutputPath(s.output, i == 0 && tag == first ? ext : "." + tag + ext);
      });
    }
  }
  for (RenditionPlan& t : plan.subs) {
    t.track.output = JoinPath(JoinPath(s.tmpDir, t.track.dirName), JoinedName(".vtt"));
    if (!mkv) {
      t.vttFile = names.Claim(t, [&](const std::string& tag) {
        return SubtitlesPath(s.output, tag);
      });
    }
  }
}

// How the output is made from the renditions of `plan`.
void decideJoin(MediaPlan& plan, const Settings& s) {
  if (s.noMerge) return;
  if (IsDirectOutput(s.output)) {
    // Beside a pipe, only a joined audio has a place (see planMaster).
    if (!plan.audio.empty()) plan.join = JoinKind::kStream;
    return;
  }
  const Container wanted = ContainerForName(s.output);
  const bool tracks = !plan.subs.empty() && wanted == Container::kMatroska;
  const bool audio = !plan.audio.empty() && !s.separate;
  plan.container = wanted;
  if (audio || tracks || s.split) {
    plan.join = JoinKind::kFiles;
  } else if (wanted != Container::kNone) {
    plan.join = JoinKind::kFiles;
    plan.onlyIfMismatch = true;
  }
  placeOutputs(plan, s);
}

// What a byte-exact join of the segments of `pl` (a slice) holds.
std::string wholeSegmentsLine(const Playlist& pl, const WindowPick& pick, bool byDate) {
  const SegmentEntry& first = pl.segments.front();
  const SegmentEntry& last = pl.segments.back();
  std::string from = WindowPointText(pick.start, false);
  std::string to = WindowPointText(pick.end, false);
  if (byDate && first.date && last.date) {
    from = WindowPointText(static_cast<double>(*first.date), true);
    to = WindowPointText(static_cast<double>(*last.date) + std::max(last.duration, 0.0) * 1000,
                         true);
  }
  std::string numbers = std::to_string(first.sequenceNumber);
  if (last.sequenceNumber != first.sequenceNumber) {
    numbers += '-';
    numbers += std::to_string(last.sequenceNumber);
  }
  return "-range: whole segments " + numbers + " are joined as they are: the output holds " +
         from + " to " + to;
}

// -range: the video keeps the segments that overlap the window, each
// rendition those that overlap the part of the media the video keeps.
Error applyWindow(MediaPlan& plan, const Settings& s) {
  if (!s.window) return Error();
  auto pick = PickWindow(plan.videoPlaylist, *s.window);
  if (!pick) return pick.error();
  plan.videoPlaylist = SliceToWindow(plan.videoPlaylist, *pick);
  const TimeWindow media{false, pick->cutFrom, pick->cutTo};
  for (auto* kind : {&plan.audio, &plan.subs}) {
    for (RenditionPlan& r : *kind) {
      auto own = PickWindow(r.playlist, media);
      if (!own) return Error::Wrap(InputLabel(r.what), own.error());
      r.playlist = SliceToWindow(r.playlist, *own);
    }
  }
  plan.cut = std::pair(pick->cutFrom - pick->start, pick->cutTo - pick->start);
  plan.wholeSegmentsLine = wholeSegmentsLine(plan.videoPlaylist, *pick, s.window->byDate);
  // With -nomerge nothing is joined: the segments' files are what they are.
  if (!s.noMerge && plan.join == JoinKind::kNone) logger.Println(plan.wholeSegmentsLine);
  return Error();
}

}  // namespace

std::expected<MediaPlan, Error> PlanRun(const Settings& s, Client& client,
                                        std::stop_token stop) {
  auto pl = LoadPlaylist(client, s.input, retryFor(s, stop));
  if (!pl) return undecodable(pl.error());
  MediaPlan plan;
  plan.video = TrackPlanFor(s);
  // Relative URIs resolve against where the playlist was read from, after
  // redirects; the journal still knows the stream by the URL asked for.
  if (!s.playlistURL.empty() && IsHttpUrl(pl->url) && pl->url != s.input) {
    plan.video.playlistURL = pl->url;
    const std::string base = BaseURLFor(pl->url, "");
    if (base != plan.video.baseURL) {
      plan.video.baseURL = base;
      logger.Println("using base URL:", RedactUrl(plan.video.baseURL));
    }
  }
  plan.videoPlaylist = std::move(pl->playlist);
  if (plan.videoPlaylist.kind == PlaylistKind::kMaster) {
    auto fromMaster = planMaster(s, plan.video, client, plan.videoPlaylist, stop);
    if (!fromMaster) return fromMaster;
    plan = std::move(*fromMaster);
  } else {
    const std::pair<const char*, const std::string*> options[] = {
        {"-variant", &s.variant}, {"-audio", &s.audio}, {"-subs", &s.subs}};
    for (const auto& [name, value] : options) {
      if (value->empty()) continue;
      logErr.Println(std::string(name) + " ignored: " + RedactUrl(s.input) +
                     " is a media playlist");
    }
  }
  // A recording's renditions are tracks of it beside the video (see
  // downloadTracks), each reloading its own playlist.
  const bool recording = s.live && MayGrow(plan.videoPlaylist);
  // An empty output would pass for a complete one.
  if (Error err = RequireSegments(plan.videoPlaylist, recording)) {
    return std::unexpected(err);
  }
  decideJoin(plan, s);
  if (Error err = applyWindow(plan, s)) return std::unexpected(err);
  // -from a date needs the video's dates; the others follow it.
  if (recording && s.recordStart.kind == RecordStart::Kind::kDate) {
    auto at = RecordStartIndex(plan.videoPlaylist, s.recordStart);
    if (!at) return std::unexpected(at.error());
  }
  return plan;
}

}  // namespace hlsfetch
