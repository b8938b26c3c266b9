#include "pipeline/download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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
#include "pipeline/resume.h"
#include "store/journal.h"
#include "store/output.h"

namespace hlsfetch {

const Error ErrRecordingGaps = Error::New("the recording has gaps");

namespace {

// The line that tells a finished run from a stopped one, on a pipe or in a
// log as much as on a terminal.
void logDone(uint64_t segments, uint64_t bytes, std::chrono::steady_clock::duration elapsed,
             const std::string& where) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double speed = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  logger.Output("done: " + std::to_string(segments) + " segments, " +
                FormatBytes(static_cast<double>(bytes)) + " in " +
                FormatDuration(static_cast<int64_t>(seconds)) + " (" + FormatBytes(speed) +
                "/s) -> " + where);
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
  auto absolute = std::filesystem::absolute(input, ec);
  return ec ? input : absolute.lexically_normal().string();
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

// The error that lists a recording's gaps.
Error gapsError(const GapList& gaps) {
  const std::string which = gaps.Text();
  const bool one = which.find_first_of(",-") == std::string::npos;
  return Error::WithCause("the recording has gaps: " +
                              (one ? "segment " + which + " is missing"
                                   : "segments " + which + " are missing"),
                          ErrRecordingGaps);
}

// Everything one download owns while it runs; built by download(),
// which reads as the run's steps.
class Download {
 public:
  Download(const DownloadOptions& o, Client& client, WorkDir& dir, const Playlist& pl,
           std::stop_source stop, std::stop_token finish)
      : o_(o), client_(client), dir_(dir), pl_(pl), stop_(std::move(stop)),
        finish_(std::move(finish)), live_(o.live && MayGrow(pl)), listed_(listedSegments(pl)),
        budget_(o.budget) {}

  Error Run();
  bool completed() const { return completed_; }

 private:
  Error open();
  WorkerOptions workerOptions();
  std::expected<std::unique_ptr<Reloader>, Error> startReloads();
  Error unstarted(const Error& err);
  Error stopped(const Error& err, const Coordinator& coord);
  Error complete(const Coordinator& coord);
  Error nothingStored(const Coordinator& coord);

  const DownloadOptions& o_;
  Client& client_;
  WorkDir& dir_;
  const Playlist& pl_;
  std::stop_source stop_;
  std::stop_token finish_;
  const bool live_;
  const int64_t listed_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  StashBudget budget_;
  Resumable resumable_;
  std::optional<OutputFile> out_;
  std::optional<InOrderWriter> writer_;
  std::atomic<uint64_t> listedFrom_{0};
  Events events_;
  std::stop_source reloadStop_;
  bool completed_ = false;
};

Error Download::open() {
  if (o_.noMerge) return Error();
  if (o_.sink != nullptr) {
    out_ = OutputFile::ToSink(*o_.sink, o_.segmentEnd);
    writer_.emplace(*out_, dir_, 0, -1);
    return Error();
  }
  const auto& part = resumable_.kept.part;
  auto out = OutputFile::Open(o_.output, part ? std::optional(part->length) : std::nullopt,
                              o_.outputInDir ? &dir_ : nullptr);
  if (!out) return out.error();
  out_ = std::move(*out);
  writer_.emplace(*out_, dir_, part ? part->next : 0, part ? part->lastMap : -1);
  return Error();
}

WorkerOptions Download::workerOptions() {
  WorkerOptions w{.dir = dir_, .retry = o_.retry, .client = o_.client, .output = std::nullopt};
  w.client.stop = stop_.get_token();
  if (auto there = StatPath(o_.output); there && there->regular && !o_.noMerge &&
                                         !o_.outputInDir) {
    w.output = there->id;
  }
  w.budget = &budget_;
  w.quiet = o_.quiet;
  w.toFile = o_.noMerge;
  if (live_) {
    w.finish = finish_;
    w.listedFrom = &listedFrom_;
    w.goOnAfterFailure = true;
  }
  return w;
}

std::expected<std::unique_ptr<Reloader>, Error> Download::startReloads() {
  if (!live_) return nullptr;
  // Reloads on a client of their own, with the workers' options, that the
  // end of the recording stops as well as an abort: a playlist request
  // that hangs must not hold up a Ctrl-C.
  ClientOptions options = o_.client;
  options.stop = reloadStop_.get_token();
  auto reloads = std::make_shared<Client>(options);
  PlaylistLoader load = [reloads](const std::string& location) {
    return decode(*reloads, location);
  };
  return Reloader::Start(std::move(load), o_.input, pl_.targetDuration, events_,
                         stop_.get_token(), finish_);
}

// The end of a download whose threads could not start: nothing was
// fetched, and an output it had just begun goes.
Error Download::unstarted(const Error& err) {
  reloadStop_.request_stop();
  if (out_) {
    const bool empty = out_->length() == 0 && !out_->direct();
    out_->Leave();
    if (empty) static_cast<void>(RemoveFile(out_->path()));
  }
  LeaveForResume(resumable_.journal.get(), dir_, listed_, 0);
  return err;
}

Error Download::Run() {
  if (MayGrow(pl_) && !o_.live) {
    logErr.Output("playlist has no EXT-X-ENDLIST: it may be live; downloading the " +
                  std::to_string(listed_) + " segments listed now (use -live to record)");
  }
  if (o_.addToProgress) {
    progress.AddTotal(listed_);
  } else {
    progress.SetTotal(listed_);
  }
  // A recording's playlist changes under it: it has no identity to resume.
  if (!live_ && o_.sink == nullptr) resumable_ = startJournal(o_, dir_, pl_, listed_);
  if (Error err = open()) {
    LeaveForResume(resumable_.journal.get(), dir_, listed_, 0);
    return err;
  }
  // A stream of the program's own (a remuxer's input) has nothing that a
  // -resume could keep.
  if (o_.sink == nullptr) {
    SetSecondSignalLine(StoppedAtOnceLine(o_.live, dir_.shown(), out_ ? out_->path() : "",
                                          out_ && out_->direct()));
  }
  std::stop_callback onFinish(finish_, [this] { reloadStop_.request_stop(); });
  std::stop_callback onStop(stop_.get_token(), [this] { reloadStop_.request_stop(); });
  // The reloads' thread first: a system short of threads then leaves a
  // recording fewer workers, not none to reload its playlist.
  auto reloads = startReloads();
  if (!reloads) return unstarted(reloads.error());
  // A worker that would never get a job would only cost its start. A
  // recording's jobs keep coming.
  const int64_t jobsAtMost = live_ ? o_.thread : listed_ + static_cast<int64_t>(pl_.maps.size());
  const int64_t n = std::max<int64_t>(std::min(o_.thread, jobsAtMost), 1);
  auto pool = LoopPool::Start(n, workerOptions(), events_, stop_.get_token());
  if (!pool) return unstarted(pool.error());
  Planner planner(pl_, o_.plan, [this](const std::string& location) {
    RetryOptions retry;
    retry.retry = o_.retry;
    retry.stop = stop_.get_token();
    return fetchKey(client_, location, retry);
  });
  CoordinatorOptions co;
  co.live = live_;
  co.finish = finish_;
  co.listedFrom = live_ ? &listedFrom_ : nullptr;
  if (!o_.noMerge) co.budget = &budget_;
  Coordinator coord(co, planner, **pool, events_, resumable_.journal.get(),
                    writer_ ? &*writer_ : nullptr, resumable_.kept, stop_);
  Error err = coord.Run(pl_);
  reloadStop_.request_stop();
  reloads->reset();  // joins the reloads
  pool->reset();     // joins the workers
  if (err) return stopped(err, coord);
  return complete(coord);
}

Error Download::stopped(const Error& err, const Coordinator& coord) {
  uint64_t stored = coord.segmentsKept();
  if (writer_ && o_.sink != nullptr) {
    // Into a stream: no journal, nothing that a -resume could keep.
    writer_->Drop();
    return err;
  }
  if (writer_) {
    // What waited in memory for its turn would be lost: to its files.
    for (const auto& [id, size] : writer_->Keep()) {
      if (resumable_.journal) resumable_.journal->Add(StoredFile{JobKind::kSegment, id, size});
      ++stored;
    }
  } else {
    stored += coord.storedSegments() + resumable_.kept.segments.size();
  }
  if (out_) {
    const bool empty = out_->length() == 0 && !out_->direct();
    out_->Leave();
    if (empty) out_->RemovePart();
  }
  LeaveForResume(resumable_.journal.get(), dir_, listed_, stored);
  return err;
}

// A run that stored no segment at all (each one a gap, or a recording
// that saw none arrive) has no media to give: an output of it would pass
// for a complete one. Why it came to that goes first.
Error Download::nothingStored(const Coordinator& coord) {
  if (!coord.gaps().empty()) logErr.Output(gapsError(coord.gaps()).message());
  if (coord.endError()) logErr.Output(coord.endError().message());
  return stopped(Error::New(live_ ? "the recording ended with no segment recorded"
                                  : "no segment was stored: the output would hold no media"),
                 coord);
}

Error Download::complete(const Coordinator& coord) {
  const auto elapsed = [this] { return std::chrono::steady_clock::now() - started_; };
  const uint64_t segments = o_.noMerge
                                ? coord.storedSegments() + resumable_.kept.segments.size()
                                : coord.segmentsKept();
  if (segments == 0) return nothingStored(coord);
  if (o_.noMerge) {
    uint64_t bytes = coord.storedBytes();
    for (const StoredFile& f : resumable_.kept.files) bytes += f.size;
    logDone(segments, bytes, elapsed(), dir_.shown());
    // The journal stays with the files, for a later -resume.
    if (resumable_.journal) resumable_.journal->Flush();
  } else {
    if (!writer_->started()) logger.Println("merging...");
    if (writer_->next() != coord.planned()) {
      out_->Leave();
      return Error::New("merge failed: segment at place " + std::to_string(writer_->next()) +
                        " never arrived");
    }
    if (Error err = o_.keepPart ? out_->Keep() : out_->Commit()) {
      LeaveForResume(resumable_.journal.get(), dir_, listed_, coord.segmentsKept());
      return Error::Wrap("merge failed", err);
    }
    for (const auto& [n, stash] : writer_->maps()) {
      if (stash.inFile()) static_cast<void>(dir_.Remove(JobKind::kMap, n));
    }
    completed_ = true;
    logDone(coord.segmentsKept(), out_->length(), elapsed(),
            o_.shown.empty() ? o_.output : o_.shown);
    if (resumable_.journal) {
      // A part kept for a join stays resumable until the join is done.
      if (o_.keepPart) {
        resumable_.journal->Flush();
      } else {
        resumable_.journal->Remove();
      }
    }
  }
  if (!coord.gaps().empty()) {
    Error gaps = gapsError(coord.gaps());
    if (!coord.endError()) return gaps;
    logErr.Output(gaps.message());
  }
  return coord.endError();
}

}  // namespace

Error download(const DownloadOptions& options, Client& client, WorkDir& dir, const Playlist& pl,
               std::stop_source stop, std::stop_token finish, bool* completed) {
  Download d(options, client, dir, pl, std::move(stop), std::move(finish));
  Error err = d.Run();
  if (completed != nullptr) *completed = d.completed();
  return err;
}

}  // namespace hlsfetch
