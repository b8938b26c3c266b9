#include "cli/deliver.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/thread.h"
#include "media/webvtt.h"
#include "pipeline/download.h"
#include "pipeline/join.h"
#include "store/output.h"

namespace hlsfetch {

std::string RemuxPartPath(const std::string& output) { return output + ".remux.part"; }

namespace {

StageError ok() { return StageError{RunStage::kDownload, Error()}; }
StageError downloadFailed(const Error& err) { return StageError{RunStage::kDownload, err}; }
StageError joinFailed(const Error& err) { return StageError{RunStage::kJoin, err}; }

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
DownloadOptions optionsFor(const Settings& s, const Client& client, std::stop_source& stop,
                           bool keepPart) {
  DownloadOptions o = DownloadOptionsFor(s, stop.get_token(), client.trust());
  o.keepPart = keepPart;
  return o;
}

// The last component of `path`.
std::string fileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The subtitles of `t` joined into one WebVTT file, `origin` (90 kHz)
// being the time its cues count from and `videoAt` where the video starts
// in the output (see WebVttJoiner): into the .vtt file beside the output
// by way of its part file, or into its stored file for a track.
Error downloadSubtitles(const RenditionPlan& t, int64_t origin, int64_t videoAt, Client& client,
                        WorkDir& dir, std::stop_source& stop) {
  DownloadOptions o = optionsFor(t.settings, client, stop, false);
  if (o.noMerge) return download(o, client, dir, t.playlist, stop);
  // A track's file is one of its directory's, reached through it.
  const bool track = t.vttFile.empty();
  const std::string target = track ? t.settings.output : PartPath(t.vttFile);
  auto file = track ? dir.CreateNamed(fileName(target)) : File::CreateRegular(target);
  if (!file) return Error::Wrap("create file error", file.error());
  WebVttJoiner joiner(*file, origin, videoAt);
  o.sink = &joiner;
  o.segmentEnd = [&joiner] { return joiner.EndSegment(); };
  o.addToProgress = true;
  o.shown = t.vttFile.empty() ? target : t.vttFile;
  Error err = download(o, client, dir, t.playlist, stop);
  if (!err) err = joiner.Finish();
  if (Error closed = file->CloseChecked(); !err && closed) err = closed;
  if (!err && !t.vttFile.empty()) err = MoveOver(target, t.vttFile);
  if (err) static_cast<void>(track ? dir.RemoveNamed(fileName(target)) : RemoveFile(target));
  return err;
}

// The video as an input of the remux.
RemuxInput videoInput(const MediaPlan& plan) {
  RemuxInput in;
  in.videoDeclared = plan.videoDeclared;
  return in;
}

// The file a stored rendition is in, and its name in its directory.
std::string storedFile(const RenditionPlan& r) {
  return r.what.kind == RemuxInput::Kind::kSubtitle ? r.settings.output
                                                    : PartPath(r.settings.output);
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

std::expected<StoredJoin, Error> storedJoin(const MediaPlan& plan, std::deque<WorkDir>& dirs) {
  StoredJoin j;
  const std::string videoPart = PartPath(plan.video.output);
  j.video = SniffFile(videoPart);
  j.inputs.push_back({videoInput(plan), videoPart});
  for (const RenditionPlan* r : plan.joined()) {
    auto file = dirOf(plan, *r, dirs).OpenNamed(storedName(*r));
    if (!file) return std::unexpected(Error::Wrap("remux", file.error()));
    j.stored.push_back(std::move(*file));
    j.inputs.push_back({r->what, storedFile(*r), &j.stored.back()});
  }
  j.container = joinedContainer(plan, j.video);
  j.remux = j.inputs.size() > 1 || NeedsRemux(j.container, j.video);
  return j;
}

// Where the video starts in a remuxed output beside which subtitles go
// (90 kHz): later than 0 when an audio starts before it. 0 for a track,
// which the remux moves itself, and beside a byte-exact join.
int64_t videoAtBeside(const MediaPlan& plan, std::deque<WorkDir>& dirs) {
  if (plan.join != JoinKind::kFiles) return 0;
  const auto j = storedJoin(plan, dirs);
  return j && j->remux ? JoinVideoAt(j->inputs) : 0;
}

// The video, then each audio, then the subtitles, one after the other. A
// recording completed with gaps or cut short is still joined: `late` gets
// its error, for after the join.
Error downloadAll(const MediaPlan& plan, Client& client, WorkDir& dir, std::deque<WorkDir>& dirs,
                  std::stop_source& stop, std::stop_token finish, Error& late) {
  const bool stored = plan.join == JoinKind::kFiles;
  // Files of their own are renamed into place together once every
  // rendition is there: a failed audio leaves no video that passes for
  // the whole, and a -resume fetches none of it again.
  const bool together = !plan.audio.empty() || !plan.subs.empty();
  bool completed = false;
  Error err = download(optionsFor(plan.video, client, stop, stored || together), client, dir,
                       plan.videoPlaylist, stop, std::move(finish), &completed);
  if (err && completed) late = std::exchange(err, Error());
  for (size_t i = 0; i < plan.audio.size() && !err; ++i) {
    DownloadOptions o = optionsFor(plan.audio[i].settings, client, stop, true);
    o.addToProgress = true;
    if (stored && !plan.video.separate) {
      o.shown = PartPath(o.output);
      o.outputInDir = true;
    }
    err = download(o, client, dirs[i], plan.audio[i].playlist, stop);
  }
  if (err || plan.subs.empty()) return err;
  // Cues count from the video's first picture, as its players count and
  // as a track of the remux is timed; in a file beside the output, from
  // that output's start.
  const int64_t origin = std::max<int64_t>(FirstVideoPtsOfFile(PartPath(plan.video.output)), 0);
  const bool beside = std::any_of(plan.subs.begin(), plan.subs.end(),
                                  [](const RenditionPlan& t) { return !t.vttFile.empty(); });
  const int64_t videoAt = beside ? videoAtBeside(plan, dirs) : 0;
  for (size_t i = 0; i < plan.subs.size() && !err; ++i) {
    const RenditionPlan& t = plan.subs[i];
    err = downloadSubtitles(t, origin, t.vttFile.empty() ? 0 : videoAt, client,
                            dirs[plan.audio.size() + i], stop);
  }
  return err;
}

// After a join: the stored renditions and their journals go.
void removeStored(const MediaPlan& plan, WorkDir& dir, std::deque<WorkDir>& dirs) {
  static_cast<void>(RemoveFile(PartPath(plan.video.output)));
  static_cast<void>(dir.RemoveJournal(WorkDir::JournalFile::kCurrent));
  for (const RenditionPlan* r : plan.joined()) {
    static_cast<void>(dirOf(plan, *r, dirs).RemoveNamed(storedName(*r)));
  }
  for (WorkDir& d : dirs) static_cast<void>(d.RemoveJournal(WorkDir::JournalFile::kCurrent));
}

// The renditions in files of their own, kept under their part names until
// all were there, renamed into place, their journals gone: the video when
// it was not joined, and each separate audio.
Error commitSeparate(const MediaPlan& plan, WorkDir& dir, std::deque<WorkDir>& dirs) {
  if (plan.video.noMerge || plan.join == JoinKind::kStream) return Error();
  if (plan.audio.empty() && plan.subs.empty()) return Error();
  std::vector<std::pair<const Settings*, WorkDir*>> own;
  if (plan.join == JoinKind::kNone) own.emplace_back(&plan.video, &dir);
  if (plan.join == JoinKind::kNone || plan.video.separate) {
    for (size_t i = 0; i < plan.audio.size(); ++i) own.emplace_back(&plan.audio[i].settings, &dirs[i]);
  }
  for (const auto& [s, d] : own) {
    if (Error err = CommitPart(s->output)) return Error::Wrap("merge failed", err);
    static_cast<void>(d->RemoveJournal(WorkDir::JournalFile::kCurrent));
  }
  return Error();
}

// The stored renditions remuxed into the output.
StageError joinFiles(const MediaPlan& plan, WorkDir& dir, std::deque<WorkDir>& dirs,
                     std::stop_source& stop) {
  const std::string& output = plan.video.output;
  const std::string videoPart = PartPath(output);
  auto join = storedJoin(plan, dirs);
  if (!join) return joinFailed(join.error());
  const std::vector<JoinInput>& inputs = join->inputs;
  const Container video = join->video;
  const Container container = join->container;
  if (!join->remux) {
    // Already what the name asks for: the byte-exact join is the output.
    if (Error err = CommitPart(output)) return joinFailed(err);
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
  Error err = RemuxFiles(inputs, container, part, stop.get_token());
  if (!err) err = MoveOver(part, output);
  if (err) {
    static_cast<void>(RemoveFile(part));
    logErr.Output(std::string(err.Is(ErrCanceled) ? "join stopped: " : "") +
                  "the downloaded renditions are kept (" + videoPart +
                  " and the tmp directory): -resume joins them without fetching them again");
    return joinFailed(err);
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

// The first failure of renditions downloaded at once: one that is not
// just the others' stop.
Error firstFailure(const std::vector<Error>& errs) {
  for (const Error& err : errs) {
    if (err && !err.Is(ErrCanceled)) return err;
  }
  for (const Error& err : errs) {
    if (err) return err;
  }
  return Error();
}

// The video and its audio renditions downloaded at once, each on its own
// thread with its own workers, into the inputs of one remuxer that writes
// MPEG-TS on the output as they arrive. The memory budget is shared, so
// that the run stays within it whatever the count of renditions: half for
// the video's segments waiting for their turn, a quarter for those of all
// the audio renditions together, a quarter for the remux (its pipes'
// growth and the packets it holds before its header, an eighth each).
// Each audio, a small part of the bytes, gets a quarter of the workers.
// The first failure stops the others.
StageError deliverStream(const MediaPlan& plan, Client& client, WorkDir& dir,
                         std::deque<WorkDir>& dirs, std::stop_source stop) {
  auto out = openStream(plan.video.output);
  if (!out) return downloadFailed(out.error());
  std::vector<RemuxInput> inputs{videoInput(plan)};
  for (const RenditionPlan& a : plan.audio) inputs.push_back(a.what);
  const uint64_t budget = DownloadOptionsFor(plan.video, stop.get_token(), client.trust()).budget;
  auto remuxer = Remuxer::Start(RemuxOutput{Container::kMpegTs, "", &*out}, inputs,
                                Remuxer::kDefaultPipeBytes, static_cast<size_t>(budget / 8));
  if (!remuxer) return joinFailed(remuxer.error());
  logJoining(inputs, Container::kMpegTs, plan.video.output);
  // A stop (a failure, Ctrl-C) ends the remux, so that no download waits
  // on an input the remuxer holds back.
  std::stop_callback onStop(stop.get_token(),
                            [&remuxer] { (*remuxer)->FailInput(ErrCanceled); });
  std::vector<Error> errs(inputs.size());
  auto run = [&](size_t i, const Settings& s, const Playlist& pl, WorkDir& d, Client& keys) {
    DownloadOptions o = optionsFor(s, client, stop, false);
    o.sink = &(*remuxer)->input(i);
    o.addToProgress = true;
    o.shown = plan.video.output;
    o.budget = i == 0 ? budget / 2 : budget / 4 / plan.audio.size();
    if (i > 0) o.thread = std::max<int64_t>(1, o.thread / 4);
    errs[i] = download(o, keys, d, pl, stop);
    (*remuxer)->CloseInput(i);
    if (errs[i]) stop.request_stop();
  };
  {
    std::vector<std::jthread> audio;
    for (size_t i = 0; i < plan.audio.size() && !errs[0]; ++i) {
      auto thread = StartThread("audio download", [&, i] {
        // Key requests of this rendition's own: a client serves one thread.
        Client keys(DownloadOptionsFor(plan.audio[i].settings, stop.get_token(),
                                       client.trust()).client);
        run(i + 1, plan.audio[i].settings, plan.audio[i].playlist, dirs[i], keys);
      });
      if (thread) {
        audio.push_back(std::move(*thread));
      } else {
        // A rendition left out would go missing from the stream: the
        // run fails, and the renditions that did start end with it.
        errs[0] = thread.error();
        stop.request_stop();
      }
    }
    if (!errs[0]) run(0, plan.video, plan.videoPlaylist, dir, client);
  }
  if (Error err = firstFailure(errs)) {
    (*remuxer)->Abort();
    return downloadFailed(err);
  }
  if (Error err = (*remuxer)->Finish()) return joinFailed(err);
  out->Close();
  return ok();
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

StageError Deliver(const MediaPlan& plan, Client& client, WorkDir& dir,
                   std::deque<WorkDir>& dirs, std::stop_source stop, std::stop_token finish) {
  if (Error err = checkRemuxPart(plan)) return StageError{RunStage::kCheck, err};
  if (plan.join == JoinKind::kStream) return deliverStream(plan, client, dir, dirs, stop);
  Error late;
  if (Error err = downloadAll(plan, client, dir, dirs, stop, std::move(finish), late)) {
    return downloadFailed(err);
  }
  if (plan.join == JoinKind::kFiles) {
    StageError joined = joinFiles(plan, dir, dirs, stop);
    if (joined.err) return joined;
  }
  if (Error err = commitSeparate(plan, dir, dirs)) return downloadFailed(err);
  return downloadFailed(late);
}

}  // namespace hlsfetch
