#pragma once

// What a run downloads and how its output is made: the media playlist of
// -i, or a master playlist's chosen variant with the audio and subtitle
// renditions that go with it, and whether they are joined by a remux.

#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/failure.h"
#include "cli/options.h"
#include "hls/playlist.h"
#include "media/container.h"
#include "media/remux.h"
#include "net/client.h"

namespace hlsfetch {

// A rendition downloaded beside the video: a separate audio, or subtitles.
struct RenditionPlan {
  RemuxInput what;  // its kind, language and name
  TrackPlan track;  // its media playlist, where it goes, its directory below -t
  Playlist playlist;
  std::string tag;  // its name in file names (RenditionTag), made unique
  size_t number = 0;    // its number in the listing, which counts each kind from 1
  // Subtitles: the .vtt file they become ("" when they are a track of the
  // output instead).
  std::string vttFile;
};

// How the output is made.
enum class JoinKind {
  // Byte for byte: the video's segments are the output; a separate audio
  // goes to its own file (-separate), subtitles to .vtt files beside.
  kNone,
  // The renditions are stored, each joined byte for byte under its part
  // name, then remuxed into the output.
  kFiles,
  // The renditions are remuxed into the output as their segments arrive
  // (standard output, a device, a FIFO: MPEG-TS).
  kStream,
};

// A run's tracks, each pointing at the run's settings.
struct MediaPlan {
  TrackPlan video;
  Playlist videoPlaylist;
  std::vector<RenditionPlan> audio;
  std::vector<RenditionPlan> subs;
  JoinKind join = JoinKind::kNone;
  // kFiles: what the output's name asks for (kNone: the video's own).
  Container container = Container::kNone;
  // kFiles with the video alone: remuxed only when its segments are not
  // in the container the output's name asks for.
  bool onlyIfMismatch = false;
  // The chosen variant declares a picture (RESOLUTION, a video codec in
  // CODECS): a join fails when its segments give none.
  bool videoDeclared = false;
  // -range: the window in seconds of the kept segments (0 where the first
  // of them starts), to which a remux cuts its output; and the line that
  // says what a byte-exact join of them holds instead (whole segments).
  std::optional<std::pair<double, double>> cut;
  std::string wholeSegmentsLine;

  // The renditions joined into the output, in its track order (the video
  // first); their outputs are the files they are stored in.
  std::vector<const RenditionPlan*> joined() const;
};

// Loads the playlist of -i and makes the plan. A media playlist is the
// plan's video. A master playlist without -variant is listed on logErr
// (variants, then renditions), and the run's error is the usual one for a
// master playlist; with it the chosen variant's media playlist is loaded,
// and the renditions of -audio (by default the group's default one, when
// it has a URI) and -subs. Then how the output is made (see JoinKind):
// renditions beside a pipe are joined as they arrive, subtitles are left
// out there with a line; a recording leaves renditions out with a line.
// The video's track gets the base URL of the playlist as read (after
// redirects, with a "using base URL:" line when it changed). With -range,
// each track keeps the segments that overlap the window (the renditions
// by the video's window in media time), and a byte-exact output says what
// it holds ("-range: ... whole segments ..."). Every track
// of the plan points at `s`, which must outlive it. A playlist that
// could not be read fails marked ErrPlaylistStage; the choice of a variant
// or its renditions, and a playlist without segments, fail unmarked.
[[nodiscard]] std::expected<MediaPlan, Error> PlanRun(const Settings& s, Client& client,
                                                      std::stop_token stop);

}  // namespace hlsfetch
