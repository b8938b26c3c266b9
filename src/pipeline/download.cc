#include "pipeline/download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/signals.h"
#include "base/url.h"
#include "net/location.h"
#include "pipeline/coordinator.h"
#include "pipeline/live.h"
#include "pipeline/fetch_loop.h"
#include "pipeline/pool.h"
#include "pipeline/worker.h"
#include "pipeline/resume.h"
#include "store/journal.h"
#include "store/output.h"

namespace hlsfetch {

const Error ErrRecordingGaps = Error::New("the recording has gaps");

namespace {

// The line that tells a finished run from a stopped one, on a pipe or in a
// log as much as on a terminal; the run's closing line and "done" event
// (with -q, -json) add up those of its tracks instead.
void logDone(uint64_t segments, uint64_t bytes, std::chrono::steady_clock::duration elapsed,
             const std::string& where) {
  progress.AddDone(segments, bytes);
  if (CurrentConsoleMode() == ConsoleMode::kText) {
    logger.Output(DoneLine(segments, bytes, elapsed, where));
  }
}

// The segments listed now, up to the first without a URI.
int64_t listedSegments(const Playlist& pl) {
  auto end = std::ranges::find_if(pl.segments,
                                  [](const SegmentEntry& seg) { return seg.uri.empty(); });
  return end - pl.segments.begin();
}

// Where the journal names the stream: a local playlist by its absolute
// path, so that a resume from another directory finds it.
std::string identityLocation(const std::string& input) {
  if (IsHttpUrl(input)) return input;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(FsPath(input), ec);
  return ec ? input : Utf8Path(absolute.lexically_normal());
}

// The journal of a run that can be resumed, and what it keeps of an
// earlier one.
struct Resumable {
  std::unique_ptr<Journal> journal;
  Kept kept;
};

Resumable startJournal(const DownloadOptions& o, WorkDir& dir, const Playlist& pl,
                       int64_t listed) {
  Resumable r;
  const std::string stream = StreamIdentity(pl, o.plan, identityLocation(o.input));
  std::optional<PartAt> partAt;
  if (o.outputInDir) {
    partAt = PartAt{o.output, &dir};
  } else if (!o.noMerge && !IsDirectOutput(o.output)) {
    partAt = PartAt{o.output, nullptr};
  }
  if (o.resume) {
    r.kept = ResumeFrom(dir, stream, listed, partAt);
  } else {
    TellOfEarlierRun(dir, stream);
  }
  auto opened = Journal::Start(dir, stream, r.kept.files, r.kept.part);
  if (opened) {
    r.journal = std::move(*opened);
  } else {
    logErr.Output("journal " + dir.JournalPath() + ": " + opened.error().message() +
                  "; this run cannot be resumed");
  }
  return r;
}

// One track's gaps as the error names them: "segment 3 is missing" or
// "segments 3-4, 9 are missing", after the track's name when it has one.
std::string gapsText(const std::string& name, const GapList& gaps) {
  const std::string which = gaps.Text();
  const bool one = which.find_first_of(",-") == std::string::npos;
  const std::string text = one ? "segment " + which + " is missing"
                               : "segments " + which + " are missing";
  return TrackLine(name, text);
}

// Everything one track of a run owns while it runs.
// `asked`: the caller's track, which gets its result (completed).
struct TrackRun {
  TrackRun(TrackDownload& asked, int64_t listed)
      : asked(asked), o(asked.options), dir(*asked.dir), pl(*asked.playlist),
        live(o.live && MayGrow(pl)), listed(listed) {}
  TrackDownload& asked;
  const DownloadOptions& o;
  WorkDir& dir;
  const Playlist& pl;
  const bool live;
  const int64_t listed;
  Resumable resumable;
  std::optional<OutputFile> out;
  std::optional<InOrderWriter> writer;
  // Where its segments begin in the stored file, for the join (keepPart).
  std::optional<SegmentMapWriter> marks;
  std::optional<Planner> planner;
  std::atomic<uint64_t> listedFrom{0};
};

// Everything one run owns while it runs; built by downloadTracks(), which
// reads as the run's steps. The run-wide values (workers, retries, the
// clients' options, the memory budget, -live) are the first track's.
class Download {
 public:
  Download(std::vector<TrackDownload>& tracks, std::stop_source stop, std::stop_token finish)
      : o_(tracks.at(0).options), stop_(std::move(stop)),
        finish_(std::move(finish)), budget_(o_.budget) {
    for (TrackDownload& t : tracks) tracks_.emplace_back(t, listedSegments(*t.playlist));
  }

  Error Run();

 private:
  Error open(TrackRun& t);
  Error openAll();
  WorkerOptions workerOptions();
  std::expected<std::unique_ptr<Reloader>, Error> startReloads(TrackRun& t, size_t index);
  Error unstarted(const Error& err);
  Error runCoordinator(LoopPool& pool);
  Error stopped(const Error& err, const Coordinator& coord);
  void stopTrack(TrackRun& t, const Coordinator& coord, size_t i);
  Error complete(const Coordinator& coord);
  Error completeTrack(TrackRun& t, const Coordinator& coord, size_t i);
  Error nothingStored(const Coordinator& coord);
  Error gaps(const Coordinator& coord) const;
  void watchRoom(bool on);
  // Whether expired segment URLs are renewed by loading the playlists
  // again: a download (a recording reloads its own) of http(s) playlists.
  bool renewable() const {
    return !live() && std::ranges::all_of(tracks_, [](const TrackRun& t) { return IsHttpUrl(t.o.input); });
  }
  // Loads the playlist of track `index` again, from the URL the run was
  // given, on a thread of its own; the load comes back as an event.
  void refresh(size_t index);
  // The key at `location` of track `t`, refused with `refused` as an
  // expired signed URL is, fetched from where a fresh load of the playlist
  // names it (the key record at the same place among its records); the
  // load counts as an attempt. `refused` when that gives no other URL.
  std::expected<std::vector<uint8_t>, Error> renewedKey(Client& client, TrackRun& t,
                                                        const std::string& location,
                                                        const Error& refused);
  // Fetches the key at `location` for track `index` on a thread of its
  // own, with a client of its own (the loop must not wait on the network);
  // the key comes back as an event.
  void fetchKeyFor(size_t index, const std::string& location);
  bool live() const {
    return std::ranges::any_of(tracks_, [](const TrackRun& t) { return t.live; });
  }

  const DownloadOptions& o_;
  std::stop_source stop_;
  std::stop_token finish_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  StashBudget budget_;
  std::deque<TrackRun> tracks_;
  std::vector<TrackWork> work_;
  Events events_;
  std::stop_source reloadStop_;
  std::atomic<bool> toldRefresh_{false};  // see CoordinatorOptions::toldRefresh
  // The fresh loads' threads and the keys' (one per track), joined before
  // the events they send to go.
  std::deque<std::jthread> refreshes_;
  std::vector<std::jthread> keyFetches_;
};

Error Download::open(TrackRun& t) {
  if (t.o.noMerge) return Error();
  if (t.o.sink != nullptr) {
    t.out = OutputFile::ToSink(*t.o.sink, t.o.segmentEnd);
    t.writer.emplace(*t.out, t.dir, 0, -1);
    return Error();
  }
  const auto& part = t.resumable.kept.part;
  auto out = OutputFile::Open(t.o.output, part ? std::optional(part->length) : std::nullopt,
                              t.o.outputInDir ? &t.dir : nullptr);
  if (!out) return out.error();
  t.out = std::move(*out);
  t.writer.emplace(*t.out, t.dir, part ? part->next : 0, part ? part->lastMap : -1);
  if (t.o.keepPart) {
    auto marks = SegmentMapWriter::Open(t.dir, SegmentMapName(PartName(t.o.output)),
                                        part ? std::optional(part->length) : std::nullopt);
    if (!marks) return Error::Wrap("create file error", marks.error());
    t.marks = std::move(*marks);
    t.writer->RecordMarks(&*t.marks);
  }
  return Error();
}

// The "start" event: the stream, and what each track lists now.
void tellStart(const std::deque<TrackRun>& tracks, int64_t listed) {
  auto seconds = [](const TrackRun& t) {
    double sum = 0;
    for (int64_t i = 0; i < t.listed; ++i) sum += std::max(t.pl.segments[i].duration, 0.0);
    return sum;
  };
  WriteEvent("start", [&](JsonWriter& w) {
    w.Key("stream").String(RedactUrl(tracks.front().o.input)).Key("tracks").BeginArray();
    for (const TrackRun& t : tracks) {
      w.BeginObject().Key("name").String(t.asked.name).Key("segments").Int(t.listed);
      w.Key("duration").Number(seconds(t)).Key("live").Bool(t.live).EndObject();
    }
    w.EndArray().Key("segments").Int(listed).Key("duration").Number(seconds(tracks.front()));
  });
}

Error Download::openAll() {
  int64_t listed = 0;
  for (const TrackRun& t : tracks_) listed += t.listed;
  tellStart(tracks_, listed);
  if (o_.addToProgress) {
    progress.AddTotal(listed);
  } else {
    progress.SetTotal(listed);
  }
  for (TrackRun& t : tracks_) {
    if (MayGrow(t.pl) && !t.o.live) {
      const std::string line = "playlist has no EXT-X-ENDLIST: it may be live; downloading the " +
                               std::to_string(t.listed) +
                               " segments listed now (use -live to record)";
      logErr.Output(TrackLine(t.asked.name, line));
    }
    // A recording's playlist changes under it: it has no identity to resume.
    if (!t.live && t.o.sink == nullptr) t.resumable = startJournal(t.o, t.dir, t.pl, t.listed);
    if (Error err = open(t)) return err;
  }
  // A stream of the program's own (a remuxer's input) has nothing that a
  // -resume could keep.
  for (const TrackRun& t : tracks_) {
    if (t.o.sink != nullptr) continue;
    SetSecondSignalLine(StoppedAtOnceLine(t.o.live, t.dir.shown(), t.out ? t.out->path() : "",
                                          t.out && t.out->direct()));
    break;
  }
  return Error();
}

WorkerOptions Download::workerOptions() {
  TrackRun& first = tracks_.front();
  WorkerOptions w{.dir = first.dir, .retry = o_.retry, .client = o_.client, .output = std::nullopt};
  w.client.stop = stop_.get_token();
  for (TrackRun& t : tracks_) {
    TrackWork work{&t.dir, std::nullopt, t.live ? &t.listedFrom : nullptr};
    if (auto there = StatPath(t.o.output); there && there->regular && !t.o.noMerge &&
                                           !t.o.outputInDir && t.o.sink == nullptr) {
      work.output = there->id;
    }
    work_.push_back(work);
  }
  w.output = work_.front().output;
  w.listedFrom = work_.front().listedFrom;
  if (tracks_.size() > 1) w.tracks = &work_;
  w.budget = &budget_;
  w.quiet = o_.quiet;
  w.toFile = o_.noMerge;
  w.renewUrls = renewable();
  if (live()) {
    w.finish = finish_;
    w.goOnAfterFailure = true;
  }
  return w;
}

std::expected<std::unique_ptr<Reloader>, Error> Download::startReloads(TrackRun& t,
                                                                       size_t index) {
  if (!t.live) return nullptr;
  // Reloads on a client of their own, with the workers' options, that the
  // end of the recording stops as well as an abort: a playlist request
  // that hangs must not hold up a Ctrl-C.
  ClientOptions options = t.o.client;
  options.stop = reloadStop_.get_token();
  auto reloads = std::make_shared<Client>(options);
  PlaylistLoader load = [this, reloads, how = t.o.refresh,
                         name = t.asked.name](const std::string& location) {
    auto pl = decode(*reloads, location);
    // A variant's URL that expired (a master's token in it): through the
    // master again, for a fresh one.
    if (pl || !how || !UrlExpired(pl.error())) return pl;
    auto fresh = how(*reloads);
    if (fresh && !toldRefresh_.exchange(true)) {
      logErr.Output(TrackLine(name, kRefreshedLine));
    }
    return fresh;
  };
  return Reloader::Start(std::move(load), t.o.input, t.pl.targetDuration, events_,
                         stop_.get_token(), finish_, index);
}

void Download::refresh(size_t index) {
  // A client of its own, stopped with the reloads: a load that hangs must
  // not hold up the end of the run.
  ClientOptions options = tracks_[index].o.client;
  options.stop = reloadStop_.get_token();
  const DownloadOptions& o = tracks_[index].o;
  refreshes_.emplace_back([this, options, input = o.input, how = o.refresh, index] {
    Client client(options);
    auto pl = how ? how(client) : decode(client, input);
    Event ev;
    ev.track = index;
    if (pl) {
      ev.kind = Event::Kind::kRefreshed;
      ev.playlist = std::make_shared<const Playlist>(std::move(*pl));
    } else {
      ev.kind = Event::Kind::kRefreshFailed;
      ev.err = pl.error();
    }
    events_.Send(std::move(ev));
  });
}

namespace {

// The URIs of a playlist's key records, segments' first, then maps'.
std::vector<std::string_view> keyUris(const Playlist& pl) {
  std::vector<std::string_view> uris;
  for (const SegmentEntry& seg : pl.segments) {
    if (seg.keyInfo) uris.push_back(seg.keyInfo->uri);
  }
  for (const MapEntry& m : pl.maps) {
    if (m.key) uris.push_back(m.key->uri);
  }
  return uris;
}

}  // namespace

std::expected<std::vector<uint8_t>, Error> Download::renewedKey(Client& client, TrackRun& t,
                                                                const std::string& location,
                                                                const Error& refused) {
  if (o_.retry < 1) return std::unexpected(refused);
  // On the key's own thread, as its first fetch is.
  auto loaded = t.o.refresh ? t.o.refresh(client) : decode(client, t.o.input);
  if (!loaded) return std::unexpected(refused);
  auto fresh = std::make_shared<const Playlist>(std::move(*loaded));
  // The segments' URLs renew from it too.
  Event ev;
  ev.kind = Event::Kind::kRefreshed;
  ev.playlist = fresh;
  while (&tracks_[ev.track] != &t) ++ev.track;
  events_.Send(std::move(ev));
  const PlaylistLocator locator(t.o.plan.playlistURL, t.o.plan.baseURL);
  const auto before = keyUris(t.pl);
  const auto after = keyUris(*fresh);
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (locator.Locate(before[i]) != location) continue;
    const std::string renewed = locator.Locate(after[i]);
    if (renewed == location) break;
    if (!toldRefresh_.exchange(true)) {
      logErr.Output(TrackLine(t.asked.name, kRefreshedLine));
    }
    RetryOptions retry;
    retry.retry = o_.retry;
    retry.attemptsBefore = 1;
    retry.stop = stop_.get_token();
    return fetchKey(client, renewed, retry);
  }
  return std::unexpected(refused);
}

void Download::fetchKeyFor(size_t index, const std::string& location) {
  // Stopped with the reloads: a key request that hangs must not hold up
  // the end of the run.
  ClientOptions options = tracks_[index].o.client;
  options.stop = reloadStop_.get_token();
  if (keyFetches_.size() < tracks_.size()) keyFetches_.resize(tracks_.size());
  // A track asks for its next key only once the last one's answer came:
  // that thread has ended, or is about to, and is joined here, so that a
  // recording whose keys change all along keeps one thread per track.
  keyFetches_[index] = std::jthread([this, options, index, location] {
    Client client(options);
    RetryOptions retry;
    retry.retry = o_.retry;
    retry.stop = reloadStop_.get_token();
    auto key = fetchKey(client, location, retry);
    if (!key && renewable() && UrlExpired(key.error())) {
      key = renewedKey(client, tracks_[index], location, key.error());
    }
    Event ev;
    ev.kind = Event::Kind::kKey;
    ev.track = index;
    ev.j.url = location;
    if (key) {
      ev.j.key = std::make_shared<const std::vector<uint8_t>>(std::move(*key));
    } else {
      ev.err = key.error();
    }
    events_.Send(std::move(ev));
  });
}

// The end of a run whose threads could not start: nothing was fetched,
// and an output it had just begun goes.
Error Download::unstarted(const Error& err) {
  reloadStop_.request_stop();
  for (TrackRun& t : tracks_) {
    if (t.out) {
      const bool empty = t.out->length() == 0 && !t.out->direct();
      t.out->Leave();
      if (empty) static_cast<void>(RemoveFile(t.out->path()));
    }
    LeaveForResume(t.resumable.journal.get(), t.dir, t.listed, 0);
  }
  return err;
}

void Download::watchRoom(bool on) {
  for (size_t i = 0; i < tracks_.size(); ++i) {
    auto* paced = dynamic_cast<PacedSink*>(tracks_[i].o.sink);
    if (paced == nullptr) continue;
    if (!on) {
      paced->Watch(nullptr);
      continue;
    }
    paced->Watch([this, i] {
      Event ev;
      ev.kind = Event::Kind::kRoom;
      ev.track = i;
      events_.Send(std::move(ev));
    });
  }
}

Error Download::Run() {
  if (Error err = openAll()) return unstarted(err);
  std::stop_callback onFinish(finish_, [this] { reloadStop_.request_stop(); });
  std::stop_callback onStop(stop_.get_token(), [this] { reloadStop_.request_stop(); });
  // The reloads' threads first: a system short of threads then leaves a
  // recording fewer workers, not none to reload its playlists.
  std::vector<std::unique_ptr<Reloader>> reloaders;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    auto reloads = startReloads(tracks_[i], i);
    if (!reloads) return unstarted(reloads.error());
    reloaders.push_back(std::move(*reloads));
  }
  // A worker that would never get a job would only cost its start. A
  // recording's jobs keep coming.
  int64_t jobsAtMost = 0;
  for (const TrackRun& t : tracks_) {
    jobsAtMost += t.listed + static_cast<int64_t>(t.pl.maps.size());
  }
  if (live()) jobsAtMost = o_.thread;
  const int64_t n = std::max<int64_t>(std::min(o_.thread, jobsAtMost), 1);
  auto pool = LoopPool::Start(n, workerOptions(), events_, stop_.get_token());
  if (!pool) return unstarted(pool.error());
  watchRoom(true);
  Error err = runCoordinator(**pool);
  reloadStop_.request_stop();
  reloaders.clear();  // joins the reloads
  pool->reset();      // joins the workers
  // No stream may wake this run once it is over.
  watchRoom(false);
  return err;
}

Error Download::runCoordinator(LoopPool& pool) {
  std::vector<TrackSetup> setups;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    TrackRun& t = tracks_[i];
    // Its keys are fetched off the loop (setup.fetchKey).
    t.planner.emplace(t.pl, t.o.plan, nullptr);
    TrackSetup& setup = setups.emplace_back();
    setup.planner = &*t.planner;
    setup.first = &t.pl;
    setup.journal = t.resumable.journal.get();
    setup.writer = t.writer ? &*t.writer : nullptr;
    setup.kept = &t.resumable.kept;
    setup.listedFrom = t.live ? &t.listedFrom : nullptr;
    setup.name = t.asked.name;
    setup.afterOthers = t.asked.afterOthers;
    setup.ended = t.asked.ended;
    if (renewable()) setup.refresh = [this, i] { refresh(i); };
    setup.fetchKey = [this, i](const std::string& location) { fetchKeyFor(i, location); };
  }
  CoordinatorOptions co;
  co.toldRefresh = &toldRefresh_;
  co.live = live();
  co.finish = finish_;
  co.record = o_.record;
  if (!o_.noMerge) co.budget = &budget_;
  Coordinator coord(co, std::move(setups), pool, events_, stop_);
  Error err = coord.Run();
  if (err) return stopped(err, coord);
  return complete(coord);
}

void Download::stopTrack(TrackRun& t, const Coordinator& coord, size_t i) {
  uint64_t stored = coord.segmentsKept(i);
  if (t.writer && t.o.sink != nullptr) {
    // Into a stream: no journal, nothing that a -resume could keep.
    t.writer->Drop();
    return;
  }
  if (t.writer) {
    // What waited in memory for its turn would be lost: to its files.
    for (const auto& [id, size] : t.writer->Keep()) {
      if (t.resumable.journal) t.resumable.journal->Add(StoredFile{JobKind::kSegment, id, size});
      ++stored;
    }
  } else {
    stored += coord.storedSegments(i) + t.resumable.kept.segments.size();
  }
  if (t.out) {
    const bool empty = t.out->length() == 0 && !t.out->direct();
    t.out->Leave();
    if (empty) t.out->RemovePart();
  }
  LeaveForResume(t.resumable.journal.get(), t.dir, t.listed, stored);
}

Error Download::stopped(const Error& err, const Coordinator& coord) {
  for (size_t i = 0; i < tracks_.size(); ++i) stopTrack(tracks_[i], coord, i);
  return err;
}

Error Download::gaps(const Coordinator& coord) const {
  std::string text;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    if (coord.gaps(i).empty()) continue;
    if (!text.empty()) text += "; ";
    text += gapsText(tracks_[i].asked.name, coord.gaps(i));
  }
  if (text.empty()) return Error();
  return Error::WithCause("the recording has gaps: " + text, ErrRecordingGaps);
}

// A run that stored no segment at all of a track (each one a gap, or a
// recording that saw none arrive) has no media to give: an output of it
// would pass for a complete one. Why it came to that goes first.
Error Download::nothingStored(const Coordinator& coord) {
  if (Error err = gaps(coord)) logErr.Output(err.message());
  if (coord.endError()) logErr.Output(coord.endError().message());
  return stopped(Error::New(live() ? "the recording ended with no segment recorded"
                                   : "no segment was stored: the output would hold no media"),
                 coord);
}

Error Download::completeTrack(TrackRun& t, const Coordinator& coord, size_t i) {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  if (t.o.noMerge) {
    uint64_t bytes = coord.storedBytes(i);
    for (const StoredFile& f : t.resumable.kept.files) bytes += f.size;
    logDone(coord.storedSegments(i) + t.resumable.kept.segments.size(), bytes, elapsed,
            t.dir.shown());
    // The journal stays with the files, for a later -resume.
    if (t.resumable.journal) t.resumable.journal->Flush();
    return Error();
  }
  if (!t.writer->started()) logger.Println("merging...");
  if (t.writer->next() != coord.planned(i)) {
    t.out->Leave();
    return Error::New("merge failed: segment at place " + std::to_string(t.writer->next()) +
                      " never arrived");
  }
  if (Error err = t.o.keepPart ? t.out->Keep() : t.out->Commit()) {
    LeaveForResume(t.resumable.journal.get(), t.dir, t.listed, coord.segmentsKept(i));
    return Error::Wrap("merge failed", err);
  }
  for (const auto& [n, stash] : t.writer->maps()) {
    if (stash.inFile()) static_cast<void>(t.dir.Remove(JobKind::kMap, n));
  }
  t.asked.completed = true;
  logDone(coord.segmentsKept(i), t.out->length(), elapsed,
          t.o.shown.empty() ? t.o.output : t.o.shown);
  if (t.resumable.journal) {
    // A part kept for a join stays resumable until the join is done.
    if (t.o.keepPart) {
      t.resumable.journal->Flush();
    } else {
      t.resumable.journal->Remove();
    }
  }
  return Error();
}

Error Download::complete(const Coordinator& coord) {
  for (size_t i = 0; i < tracks_.size(); ++i) {
    const TrackRun& t = tracks_[i];
    const uint64_t segments = t.o.noMerge
                                  ? coord.storedSegments(i) + t.resumable.kept.segments.size()
                                  : coord.segmentsKept(i);
    if (segments == 0) return nothingStored(coord);
  }
  for (size_t i = 0; i < tracks_.size(); ++i) {
    if (Error err = completeTrack(tracks_[i], coord, i)) {
      // The tracks after it are left as a stopped run leaves them.
      for (size_t k = i + 1; k < tracks_.size(); ++k) stopTrack(tracks_[k], coord, k);
      return err;
    }
  }
  if (Error err = gaps(coord)) {
    if (!coord.endError()) return err;
    logErr.Output(err.message());
  }
  return coord.endError();
}

}  // namespace

Error downloadTracks(std::vector<TrackDownload>& tracks, Client& client, std::stop_source stop,
                     std::stop_token finish) {
  // Every request of the run goes on a client of its own thread: the
  // workers', the reloads', the fresh loads', the keys'.
  static_cast<void>(client);
  Download d(tracks, std::move(stop), std::move(finish));
  return d.Run();
}

Error download(const DownloadOptions& options, Client& client, WorkDir& dir, const Playlist& pl,
               std::stop_source stop, std::stop_token finish, bool* completed) {
  std::vector<TrackDownload> tracks(1);
  tracks[0].options = options;
  tracks[0].dir = &dir;
  tracks[0].playlist = &pl;
  Error err = downloadTracks(tracks, client, std::move(stop), std::move(finish));
  if (completed != nullptr) *completed = tracks[0].completed;
  return err;
}

}  // namespace hlsfetch
