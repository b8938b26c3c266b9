#include "cli/deliver.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "media/webvtt.h"
#include "pipeline/download.h"
#include "pipeline/join.h"
#include "store/filename.h"
#include "store/output.h"

namespace hlsfetch {

namespace {

Error ok() { return Error(); }
Error downloadFailed(const Error& err) { return InStage(ErrDownloadStage, err); }
Error joinFailed(const Error& err) { return InStage(ErrJoinStage, err); }

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// "joining video and audio "English" into MP4: show.mp4".
void logJoining(const std::vector<RemuxInput>& inputs, Container container,
                const std::string& output) {
  std::vector<std::string> labels;
  for (const RemuxInput& in : inputs) labels.push_back(InputLabel(in));
  logger.Println("joining " + listed(labels) + " into " + std::string(ContainerName(container)) +
                     ":",
                 output);
}

// The options of one rendition's download: stored under its part name
// when it is to be joined.
DownloadOptions optionsFor(const TrackPlan& track, const Client& client, std::stop_source& stop,
                           bool keepPart) {
  DownloadOptions o = DownloadOptionsFor(track, stop.get_token(), client.trust());
  o.keepPart = keepPart;
  return o;
}

// The last component of `path`.
std::string fileName(const std::string& path) { return BaseName(path); }

// The subtitles of a track joined into one WebVTT file as their segments
// arrive: into the .vtt file beside the output by way of its part file, or
// into its stored file for a track. The joiner is made when the first
// segment comes, which the run holds back until the other tracks have
// begun their files (TrackDownload::afterOthers): `timing` then reads the
// time the cues count from and where the video starts in the output (see
// WebVttJoiner).
class SubtitleOutput : public Sink {
 public:
  using Timing = std::function<std::pair<int64_t, int64_t>(const RenditionPlan&)>;
  SubtitleOutput(const RenditionPlan& t, WorkDir& dir, Timing timing)
      : t_(t), dir_(dir), timing_(std::move(timing)),
        track_(t.vttFile.empty()), target_(track_ ? t.track.output : PartPath(t.vttFile)) {}

  // The file, made before the run.
  Error Open() {
    // A track's file is one of its directory's, reached through it.
    auto file = track_ ? dir_.CreateNamed(fileName(target_)) : File::CreateRegular(target_);
    if (!file) return Error::Wrap("create file error", file.error());
    file_ = std::move(*file);
    return Error();
  }
  WriteResult Write(std::span<const uint8_t> p) override {
    if (!joiner_) {
      const auto [origin, videoAt] = timing_(t_);
      joiner_.emplace(*file_, origin, videoAt);
    }
    return joiner_->Write(p);
  }
  Error EndSegment() { return joiner_ ? joiner_->EndSegment() : Error(); }
  const std::string& shown() const { return track_ ? target_ : t_.vttFile; }
  // After the run, whose error is `err`: the document ended, the file
  // closed and renamed into place; on a failure, removed.
  Error Finish(Error err) {
    if (!file_) return err;
    if (!err && !joiner_) joiner_.emplace(*file_, 0, 0);
    if (!err) err = joiner_->Finish();
    if (Error closed = file_->CloseChecked(); !err && closed) err = closed;
    if (!err && !track_) err = MoveOver(target_, t_.vttFile);
    if (err) static_cast<void>(track_ ? dir_.RemoveNamed(fileName(target_)) : RemoveFile(target_));
    return err;
  }

 private:
  const RenditionPlan& t_;
  WorkDir& dir_;
  Timing timing_;
  const bool track_;
  const std::string target_;
  std::optional<File> file_;
  std::optional<WebVttJoiner> joiner_;
};

// The video as an input of the remux.
RemuxInput videoInput(const MediaPlan& plan) {
  RemuxInput in;
  in.videoDeclared = plan.videoDeclared;
  return in;
}

// The file a stored rendition is in, and its name in its directory.
std::string storedFile(const RenditionPlan& r) {
  return r.what.kind == RemuxInput::Kind::kSubtitle ? r.track.output
                                                    : PartPath(r.track.output);
}
std::string storedName(const RenditionPlan& r) { return fileName(storedFile(r)); }

// The directory of a rendition of `plan` (`dirs` holds those of
// plan.audio, then of plan.subs), through which its stored file is read
// and removed.
WorkDir& dirOf(const MediaPlan& plan, const RenditionPlan& r, std::deque<WorkDir>& dirs) {
  if (r.what.kind == RemuxInput::Kind::kSubtitle) {
    return dirs[plan.audio.size() + static_cast<size_t>(&r - plan.subs.data())];
  }
  return dirs[static_cast<size_t>(&r - plan.audio.data())];
}

// The container of the joined output: the one its name asks for, else the
// video's own (MPEG-TS when it cannot be told).
Container joinedContainer(const MediaPlan& plan, Container video) {
  if (plan.container != Container::kNone) return plan.container;
  return video == Container::kMp4 ? Container::kMp4 : Container::kMpegTs;
}

// The join of stored renditions (kFiles): its inputs, the video first,
// the video's container and the output's, and whether it is a remux (not
// for a video alone already in the container asked for).
// Each stored rendition is read through its directory, never by its path:
// `stored` holds them open.
struct StoredJoin {
  std::vector<JoinInput> inputs;
  std::deque<File> stored;
  Container video = Container::kNone;
  Container container = Container::kNone;
  bool remux = false;
};

// Whether a stored rendition's segments (its marks) bring a second map,
// or a discontinuity.
bool remapped(const std::vector<SegmentMark>& marks) {
  return std::any_of(marks.begin() + (marks.empty() ? 0 : 1), marks.end(),
                     [](const SegmentMark& m) { return m.body > m.start; });
}
bool discontinuous(const std::vector<SegmentMark>& marks) {
  return std::any_of(marks.begin() + (marks.empty() ? 0 : 1), marks.end(),
                     [](const SegmentMark& m) { return m.discontinuity; });
}

// `dir` is the video's, where its marks are (null: none read, for a look
// at the inputs' start).
std::expected<StoredJoin, Error> storedJoin(const MediaPlan& plan, WorkDir* dir,
                                            std::deque<WorkDir>& dirs) {
  StoredJoin j;
  const std::string videoPart = PartPath(plan.video.output);
  j.video = SniffFile(videoPart);
  j.inputs.push_back({videoInput(plan), videoPart});
  if (dir != nullptr) {
    j.inputs.back().what.segments =
        ReadSegmentMap(*dir, SegmentMapName(PartName(plan.video.output)));
  }
  for (const RenditionPlan* r : plan.joined()) {
    WorkDir& d = dirOf(plan, *r, dirs);
    auto file = d.OpenNamed(storedName(*r));
    if (!file) return std::unexpected(Error::Wrap("remux", file.error()));
    j.stored.push_back(std::move(*file));
    j.inputs.push_back({r->what, storedFile(*r), &j.stored.back()});
    j.inputs.back().what.segments = ReadSegmentMap(d, SegmentMapName(storedName(*r)));
  }
  j.container = joinedContainer(plan, j.video);
  // MP4 whose map changes is one file only once remuxed: byte for byte,
  // its later maps would sit in the middle of it.
  j.remux = j.inputs.size() > 1 || NeedsRemux(j.container, j.video) ||
            (j.video == Container::kMp4 && remapped(j.inputs[0].what.segments));
  return j;
}

// Where the video starts in a remuxed output beside which subtitles go
// (90 kHz): later than 0 when an audio starts before it. 0 for a track,
// which the remux moves itself, and beside a byte-exact join.
int64_t videoAtBeside(const MediaPlan& plan, std::deque<WorkDir>& dirs) {
  if (plan.join != JoinKind::kFiles) return 0;
  const auto j = storedJoin(plan, nullptr, dirs);
  return j && j->remux ? JoinVideoAt(j->inputs) : 0;
}

// A track of the run for the rendition of `s`.
TrackDownload trackFor(DownloadOptions o, WorkDir& dir, const Playlist& pl, std::string name) {
  TrackDownload t;
  t.options = std::move(o);
  t.dir = &dir;
  t.playlist = &pl;
  t.name = std::move(name);
  return t;
}

// The time the cues of `t` count from (the video's first picture, as its
// players count and as a track of the remux is timed; in a file beside
// the output, from that output's start), read from the stored video and
// audio once their first segments are there.
std::pair<int64_t, int64_t> subtitleTiming(const MediaPlan& plan, std::deque<WorkDir>& dirs,
                                           const RenditionPlan& t) {
  const int64_t origin = std::max<int64_t>(FirstVideoPtsOfFile(PartPath(plan.video.output)), 0);
  return {origin, t.vttFile.empty() ? 0 : videoAtBeside(plan, dirs)};
}

// The subtitles of `plan` as tracks of the run, after `tracks`' others.
Error addSubtitles(const MediaPlan& plan, Client& client, std::deque<WorkDir>& dirs,
                   std::stop_source& stop, std::vector<TrackDownload>& tracks,
                   std::deque<SubtitleOutput>& subs) {
  for (size_t i = 0; i < plan.subs.size(); ++i) {
    const RenditionPlan& t = plan.subs[i];
    WorkDir& d = dirs[plan.audio.size() + i];
    DownloadOptions o = optionsFor(t.track, client, stop, false);
    if (!o.noMerge) {
      subs.emplace_back(t, d, [&plan, &dirs](const RenditionPlan& r) {
        return subtitleTiming(plan, dirs, r);
      });
      SubtitleOutput& out = subs.back();
      if (Error err = out.Open()) return err;
      o.sink = &out;
      o.segmentEnd = [&out] { return out.EndSegment(); };
      o.shown = out.shown();
    }
    tracks.push_back(trackFor(std::move(o), d, t.playlist, InputLabel(t.what)));
    tracks.back().afterOthers = !tracks.back().options.noMerge;
  }
  return Error();
}

// The video, each audio and the subtitles, tracks of one run. A recording
// completed with gaps or cut short is still joined: `late` gets its error,
// for after the join.
Error downloadAll(const MediaPlan& plan, Client& client, WorkDir& dir, std::deque<WorkDir>& dirs,
                  std::stop_source& stop, std::stop_token finish, Error& late) {
  const bool stored = plan.join == JoinKind::kFiles;
  // Files of their own are renamed into place together once every
  // rendition is there: a failed audio leaves no video that passes for
  // the whole, and a -resume fetches none of it again.
  const bool together = !plan.audio.empty() || !plan.subs.empty();
  std::vector<TrackDownload> tracks;
  tracks.push_back(trackFor(optionsFor(plan.video, client, stop, stored || together), dir,
                            plan.videoPlaylist, ""));
  for (size_t i = 0; i < plan.audio.size(); ++i) {
    DownloadOptions o = optionsFor(plan.audio[i].track, client, stop, true);
    if (stored && !plan.video.settings->separate) {
      o.shown = PartPath(o.output);
      o.outputInDir = true;
    }
    tracks.push_back(trackFor(std::move(o), dirs[i], plan.audio[i].playlist,
                              InputLabel(plan.audio[i].what)));
  }
  std::deque<SubtitleOutput> subs;
  Error err = addSubtitles(plan, client, dirs, stop, tracks, subs);
  if (!err) err = downloadTracks(tracks, client, stop, std::move(finish));
  const bool completed = std::ranges::all_of(tracks, [](const TrackDownload& t) {
    return t.completed;
  });
  if (err && completed) late = std::exchange(err, Error());
  for (SubtitleOutput& out : subs) {
    if (Error finished = out.Finish(err); !err) err = finished;
  }
  return err;
}

// After a join: the stored renditions and their journals go.
void removeStored(const MediaPlan& plan, WorkDir& dir, std::deque<WorkDir>& dirs) {
  static_cast<void>(RemoveFile(PartPath(plan.video.output)));
  static_cast<void>(dir.RemoveNamed(SegmentMapName(PartName(plan.video.output))));
  static_cast<void>(dir.RemoveJournal(WorkDir::JournalFile::kCurrent));
  for (const RenditionPlan* r : plan.joined()) {
    static_cast<void>(dirOf(plan, *r, dirs).RemoveNamed(storedName(*r)));
    static_cast<void>(dirOf(plan, *r, dirs).RemoveNamed(SegmentMapName(storedName(*r))));
  }
  for (WorkDir& d : dirs) static_cast<void>(d.RemoveJournal(WorkDir::JournalFile::kCurrent));
}

// The renditions in files of their own, kept under their part names until
// all were there, renamed into place, their journals gone: the video when
// it was not joined, and each separate audio.
Error commitSeparate(const MediaPlan& plan, WorkDir& dir, std::deque<WorkDir>& dirs) {
  if (plan.video.settings->noMerge || plan.join == JoinKind::kStream) return Error();
  if (plan.audio.empty() && plan.subs.empty()) return Error();
  std::vector<std::pair<const TrackPlan*, WorkDir*>> own;
  if (plan.join == JoinKind::kNone) own.emplace_back(&plan.video, &dir);
  if (plan.join == JoinKind::kNone || plan.video.settings->separate) {
    for (size_t i = 0; i < plan.audio.size(); ++i) own.emplace_back(&plan.audio[i].track, &dirs[i]);
  }
  for (const auto& [s, d] : own) {
    if (Error err = CommitPart(s->output)) return Error::Wrap("merge failed", err);
    static_cast<void>(d->RemoveNamed(SegmentMapName(PartName(s->output))));
    static_cast<void>(d->RemoveJournal(WorkDir::JournalFile::kCurrent));
  }
  return Error();
}

// A byte-exact output keeps the source's discontinuities: timestamps that
// start again at each, which players may not follow.
void logDiscontinuities(const std::string& output) {
  logger.Println(
      "the file carries the source's discontinuities (timestamps start again at "
      "each); an output named .mkv or .mp4 gives one timeline:",
      output);
}

// A join that failed: the stored renditions stay, and the line says
// whether a -resume can join them.
Error keptAfter(const std::string& videoPart, const Error& err) {
  if (err.Is(ErrMediaUnjoinable)) {
    logErr.Output("the downloaded renditions are kept (" + videoPart +
                  " and the tmp directory), but no -resume can join them as they are");
  } else {
    logErr.Output(std::string(err.Is(ErrCanceled) ? "join stopped: " : "") +
                  "the downloaded renditions are kept (" + videoPart +
                  " and the tmp directory): -resume joins them without fetching them again");
  }
  return joinFailed(err);
}

// -split: each discontinuity stretch of the stored renditions remuxed into
// a file of its own (StretchPath), its timeline from 0. The renditions'
// stretches go together, the first with the first: renditions with
// different counts of them cannot be split.
Error splitFiles(const MediaPlan& plan, const StoredJoin& join, std::stop_source& stop) {
  const std::string& output = plan.video.output;
  const size_t count = StretchCount(join.inputs[0].what.segments);
  for (const JoinInput& in : join.inputs) {
    if (in.what.kind == RemuxInput::Kind::kSubtitle || StretchCount(in.what.segments) == count) {
      continue;
    }
    return Error::Marked(
        Error::New("split: the video has " + std::to_string(count) + " stretches, " +
                   InputLabel(in.what) + " " + std::to_string(StretchCount(in.what.segments))),
        ErrMediaUnjoinable);
  }
  for (size_t k = 0; k < count; ++k) {
    std::vector<JoinInput> inputs;
    for (const JoinInput& in : join.inputs) {
      if (in.what.kind == RemuxInput::Kind::kSubtitle) continue;
      inputs.push_back(in);
      inputs.back().what.stretch = static_cast<int>(k);
    }
    const std::string path = StretchPath(output, k + 1);
    logger.Println("stretch " + std::to_string(k + 1) + " of " + std::to_string(count) + " into " +
                       std::string(ContainerName(join.container)) + ":",
                   path);
    const std::string part = RemuxPartPath(path);
    Error err = RemuxFiles(inputs, join.container, part, stop.get_token());
    if (!err) err = MoveOver(part, path);
    if (err) {
      static_cast<void>(RemoveFile(part));
      return err;
    }
  }
  return Error();
}

// The stored renditions remuxed into the output.
Error joinFiles(const MediaPlan& plan, WorkDir& dir, std::deque<WorkDir>& dirs,
                     std::stop_source& stop) {
  const std::string& output = plan.video.output;
  const std::string videoPart = PartPath(output);
  auto join = storedJoin(plan, &dir, dirs);
  if (!join) return joinFailed(join.error());
  const std::vector<JoinInput>& inputs = join->inputs;
  const Container video = join->video;
  const Container container = join->container;
  if (plan.video.settings->split) {
    Error err = splitFiles(plan, *join, stop);
    if (err) return keptAfter(videoPart, err);
    removeStored(plan, dir, dirs);
    return ok();
  }
  if (!join->remux) {
    // Already what the name asks for: the byte-exact join is the output.
    if (!plan.wholeSegmentsLine.empty()) logger.Println(plan.wholeSegmentsLine);
    if (Error err = CommitPart(output)) return joinFailed(err);
    if (discontinuous(inputs[0].what.segments)) logDiscontinuities(output);
    removeStored(plan, dir, dirs);
    return ok();
  }
  if (inputs.size() == 1) {
    logger.Println("remuxing the " + std::string(ContainerName(video)) + " segments into " +
                       std::string(ContainerName(container)) + ":",
                   output);
  } else {
    std::vector<RemuxInput> what;
    for (const JoinInput& in : inputs) what.push_back(in.what);
    logJoining(what, container, output);
  }
  const std::string part = RemuxPartPath(output);
  Error err = RemuxFiles(inputs, container, part, stop.get_token(), plan.cut);
  if (!err) err = MoveOver(part, output);
  if (err) {
    static_cast<void>(RemoveFile(part));
    return keptAfter(videoPart, err);
  }
  removeStored(plan, dir, dirs);
  return ok();
}

// Where a stream's output goes: standard output, or the device or FIFO
// at its name.
std::expected<File, Error> openStream(const std::string& output) {
  auto out = output == kStdoutOutput ? File::OpenStdout() : File::OpenWrite(output);
  if (!out) return std::unexpected(Error::Wrap("create file error", out.error()));
  return out;
}

// The video and its audio renditions, tracks of one run, into the inputs
// of one remuxer that writes MPEG-TS on the output as they arrive. The run
// writes each input only as far as its pipe has room, never waiting for
// it (the remuxer holds an input back while it is ahead of the others):
// a track whose input is full waits while the others go on. A recording
// completed with gaps or cut short is still finished. The memory budget
// is shared, so that the run stays within it whatever the count of
// renditions: three quarters for the tracks' segments waiting for their
// turn, a quarter for the remux (its pipes' growth and the packets it
// holds before its header, an eighth each).
Error deliverStream(const MediaPlan& plan, Client& client, WorkDir& dir,
                    std::deque<WorkDir>& dirs, std::stop_source stop, std::stop_token finish) {
  auto out = openStream(plan.video.output);
  if (!out) return downloadFailed(out.error());
  std::vector<RemuxInput> inputs{videoInput(plan)};
  for (const RenditionPlan& a : plan.audio) inputs.push_back(a.what);
  const uint64_t budget = DownloadOptionsFor(plan.video, stop.get_token(), client.trust()).budget;
  auto remuxer = Remuxer::Start(RemuxOutput{Container::kMpegTs, "", &*out, plan.cut}, inputs,
                                Remuxer::kDefaultPipeBytes, static_cast<size_t>(budget / 8));
  if (!remuxer) return joinFailed(remuxer.error());
  logJoining(inputs, Container::kMpegTs, plan.video.output);
  // A stop (a failure, Ctrl-C) ends the remux.
  std::stop_callback onStop(stop.get_token(),
                            [&remuxer] { (*remuxer)->FailInput(ErrCanceled); });
  std::vector<TrackDownload> tracks;
  auto add = [&](const TrackPlan& s, WorkDir& d, const Playlist& pl, const RemuxInput& what) {
    const size_t i = tracks.size();
    DownloadOptions o = optionsFor(s, client, stop, false);
    o.sink = &(*remuxer)->pacedInput(i);
    o.shown = plan.video.output;
    o.budget = budget - budget / 4;
    tracks.push_back(trackFor(std::move(o), d, pl, i == 0 ? "" : InputLabel(what)));
    // Its end is the input's, so that the remux does not wait for more.
    tracks.back().ended = [&remuxer, i] { (*remuxer)->CloseInput(i); };
  };
  add(plan.video, dir, plan.videoPlaylist, inputs[0]);
  for (size_t i = 0; i < plan.audio.size(); ++i) {
    add(plan.audio[i].track, dirs[i], plan.audio[i].playlist, plan.audio[i].what);
  }
  Error err = downloadTracks(tracks, client, stop, std::move(finish));
  const bool completed = std::ranges::all_of(tracks, [](const TrackDownload& t) {
    return t.completed;
  });
  if (err && !completed) {
    (*remuxer)->Abort();
    return downloadFailed(err);
  }
  if (Error finished = (*remuxer)->Finish()) return joinFailed(finished);
  out->Close();
  return downloadFailed(err);
}

// Whether the remux's file can be made beside the output, tried before a
// download that would end in "cannot create" (a name too long once
// ".remux.part" is added).
Error checkRemuxPart(const MediaPlan& plan) {
  if (plan.join != JoinKind::kFiles) return Error();
  const std::string part = RemuxPartPath(plan.video.output);
  auto file = File::CreateRegular(part);
  if (!file) return file.error();
  file->Close();
  return RemoveFile(part);
}

}  // namespace

Error Deliver(const MediaPlan& plan, Client& client, WorkDir& dir,
              std::deque<WorkDir>& dirs, std::stop_source stop, std::stop_token finish) {
  if (Error err = checkRemuxPart(plan)) return err;
  if (plan.join == JoinKind::kStream) {
    return deliverStream(plan, client, dir, dirs, stop, std::move(finish));
  }
  Error late;
  if (Error err = downloadAll(plan, client, dir, dirs, stop, std::move(finish), late)) {
    return downloadFailed(err);
  }
  if (plan.join == JoinKind::kFiles) {
    Error joined = joinFiles(plan, dir, dirs, stop);
    if (joined) return joined;
  } else if (plan.join == JoinKind::kNone && !plan.video.settings->noMerge &&
             std::any_of(plan.videoPlaylist.segments.begin() +
                             (plan.videoPlaylist.segments.empty() ? 0 : 1),
                         plan.videoPlaylist.segments.end(),
                         [](const SegmentEntry& e) { return e.discontinuity; })) {
    logDiscontinuities(plan.video.output);
  }
  if (Error err = commitSeparate(plan, dir, dirs)) return downloadFailed(err);
  return downloadFailed(late);
}

}  // namespace hlsfetch
