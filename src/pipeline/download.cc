
#include "pipeline/download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/queue.h"
#include "base/sleep.h"
#include "base/url.h"
#include "hls/planner.h"
#include "net/location.h"
#include "pipeline/worker.h"
#include "store/journal.h"
#include "store/merge.h"

namespace hlsfetch {

const Error ErrRecordingGaps = Error::New("the recording has gaps");

namespace {

// The first failure of the run; later ones are consequences of stopping.
class FirstError {
 public:
  void Set(const Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) err_ = err;
  }
  Error Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  Error err_;  // guarded by mu_
};

// "3" or "3-4": sequence numbers from `from` to `to`.
std::string rangeText(uint64_t from, uint64_t to) {
  std::string text = std::to_string(from);
  if (to != from) {
    text += '-';
    text += std::to_string(to);
  }
  return text;
}

// What a recording lacks: the sequence numbers of its gaps, as ranges, and
// the segments that were queued but not stored (the gaps that failed, and
// those dropped when the recording ended). Grows with each gap, not with
// each segment. Any thread.
class Missing {
 public:
  void Gap(uint64_t from, uint64_t to) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!gaps_.empty() && gaps_.back().second + 1 == from) {
      gaps_.back().second = to;
    } else {
      gaps_.emplace_back(from, to);
    }
  }
  void Unstored(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    unstored_.insert(id);
  }
  bool anyGap() {
    std::lock_guard<std::mutex> lock(mu_);
    return !gaps_.empty();
  }
  // "3-4, 9"; the failures come in as they happen, so the ranges are
  // sorted first.
  std::string GapText() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<uint64_t, uint64_t>> sorted = gaps_;
    std::ranges::sort(sorted);
    std::vector<std::pair<uint64_t, uint64_t>> joined;
    for (const auto& range : sorted) {
      if (!joined.empty() && joined.back().second + 1 >= range.first) {
        joined.back().second = std::max(joined.back().second, range.second);
      } else {
        joined.push_back(range);
      }
    }
    std::string out;
    for (const auto& [from, to] : joined) {
      if (!out.empty()) out += ", ";
      out += rangeText(from, to);
    }
    return out;
  }
  // Only once the pool is joined.
  const std::unordered_set<uint64_t>& unstored() const { return unstored_; }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint64_t, uint64_t>> gaps_;  // guarded by mu_
  std::unordered_set<uint64_t> unstored_;            // guarded by mu_
};

// The workers still at work; the run's thread waits for them in steps, so
// that it can write out the journal in between.
class WorkersLeft {
 public:
  explicit WorkersLeft(int64_t n) : left_(n) {}
  void Done(int64_t n = 1) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      left_ -= n;
    }
    cv_.notify_all();
  }
  // True once every worker is done; false after `d` without that.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t left_;  // guarded by mu_
};

// Bytes in the file at `path`, 0 when it cannot be read.
uint64_t sizeOf(const std::string& path) {
  std::error_code ec;
  uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

// The line that tells a finished run from a stopped one, on a pipe or in a
// log as much as on a terminal.
void logDone(size_t segments, uint64_t bytes, std::chrono::steady_clock::duration elapsed,
             const std::string& where) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double speed = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  logger.Output("done: " + std::to_string(segments) + " segments, " +
                FormatBytes(static_cast<double>(bytes)) + " in " +
                FormatDuration(static_cast<int64_t>(seconds)) + " (" + FormatBytes(speed) +
                "/s) -> " + where);
}

// The files of the journal this run keeps, when it resumes.
struct Kept {
  std::vector<StoredFile> files;
  std::unordered_set<uint64_t> segments;
  std::unordered_set<uint64_t> maps;
};

// Reads the directory's journal for a run with -resume: the files it lists
// for this very stream that are still there at their size, taken over in
// `dir`. Says in one line why a journal is not used.
Kept resumeFrom(WorkDir& dir, const std::string& stream, int64_t listed) {
  Kept kept;
  auto old = ReadJournal(dir.JournalPath());
  if (!old) {
    if (old.error().Is(ErrNoJournal)) {
      logErr.Output("resume: no journal in " + dir.shown() + ": downloading every segment");
    } else {
      logErr.Output("resume: the journal in " + dir.shown() + " is damaged (" +
                    old.error().message() + "): starting afresh");
    }
    return kept;
  }
  if (old->stream != stream) {
    logErr.Output("resume: the journal in " + dir.shown() +
                  " is for another stream: starting afresh");
    return kept;
  }
  // A later line for the same file wins.
  std::map<std::pair<bool, uint64_t>, uint64_t> sizes;
  for (const StoredFile& f : old->files) sizes[{f.kind == JobKind::kMap, f.id}] = f.size;
  for (const auto& [which, size] : sizes) {
    const JobKind kind = which.first ? JobKind::kMap : JobKind::kSegment;
    if (dir.Adopt(kind, which.second, size)) continue;
    kept.files.push_back(StoredFile{kind, which.second, size});
    (which.first ? kept.maps : kept.segments).insert(which.second);
  }
  logger.Output("resuming: " + std::to_string(kept.segments.size()) + " of " +
                std::to_string(listed) + " segments already stored");
  return kept;
}

// "segments 3-4 left the playlist before they were fetched"
void logSlidOut(uint64_t from, uint64_t to) {
  if (from == to) {
    logErr.Output("segment " + rangeText(from, to) + " left the playlist before it was fetched");
  } else {
    logErr.Output("segments " + rangeText(from, to) +
                  " left the playlist before they were fetched");
  }
}

}  // namespace

Error download(const Settings& settings, Client& client, WorkDir& dir, const Playlist& pl,
               std::stop_source stop, std::stop_token finish) {
  const auto started = std::chrono::steady_clock::now();
  const bool mayGrow = MayGrow(pl);
  const bool live = settings.live && mayGrow;
  // The media playlist's own location: -i, or a master playlist's chosen
  // variant's (or rendition's).
  const std::string& location = settings.input;
  auto end = std::ranges::find_if(pl.segments,
                                  [](const SegmentEntry& seg) { return seg.uri.empty(); });
  const int64_t listed = end - pl.segments.begin();
  if (mayGrow && !settings.live) {
    logErr.Output("playlist has no EXT-X-ENDLIST: it may be live; downloading the " +
                  std::to_string(listed) + " segments listed now (use -live to record)");
  }
  progress.SetTotal(listed);

  PlanOptions planOptions;
  planOptions.baseURL = settings.baseURL;
  planOptions.playlistURL = settings.playlistURL;
  planOptions.customKey = settings.customKey;
  planOptions.raw = settings.raw;

  // A recording's playlist changes under it: it has no identity to resume.
  std::unique_ptr<Journal> journal;
  Kept kept;
  if (!live) {
    std::string where = location;
    if (!IsHttpUrl(where)) {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(where, ec);
      if (!ec) where = absolute.lexically_normal().string();
    }
    const std::string stream = StreamIdentity(pl, planOptions, where);
    if (settings.resume) kept = resumeFrom(dir, stream, listed);
    auto opened = Journal::Start(dir.JournalPath(), stream, kept.files);
    if (opened) {
      journal = std::move(*opened);
    } else {
      logErr.Output("journal " + dir.JournalPath() + ": " + opened.error().message() +
                    "; this run cannot be resumed");
    }
  }
  // After a failure: the segments this run leaves for a resume, or no
  // journal at all when there are none.
  auto leaveForResume = [&] {
    if (!journal) return;
    journal->Flush();
    if (journal->files() == 0) {
      journal->Remove();
      return;
    }
    if (journal->segments() == 0) return;
    logErr.Output(std::to_string(journal->segments()) + " of " + std::to_string(listed) +
                  " segments are stored in " + dir.shown() +
                  ": run the same command with -resume to keep them");
  };

  // A worker that would never get a job would only cost its start; with
  // none, nothing would ever empty the queue. A recording's jobs keep
  // coming.
  const int64_t jobsAtMost =
      live ? settings.thread : listed + static_cast<int64_t>(pl.maps.size());
  const int64_t n = std::max<int64_t>(std::min(settings.thread, jobsAtMost), 1);
  WorkerOptions workerOptions{dir, settings.retry,
                              ClientOptionsFor(settings, stop.get_token(), client.trust()),
                              std::nullopt};
  workerOptions.quiet = settings.quiet;
  if (auto out = StatPath(settings.output); out && out->regular && !settings.noMerge) {
    workerOptions.output = out->id;
  }
  if (journal) {
    workerOptions.stored = [&journal](const job& j, uint64_t size) {
      journal->Add(StoredFile{j.kind, j.id, size});
    };
  }
  Missing missing;
  if (live) {
    workerOptions.finish = finish;
    workerOptions.lost = [&missing](const job& j, const Error& err) {
      logErr.Output(err.message());
      missing.Gap(j.id, j.id);
      missing.Unstored(j.id);
      return true;
    };
    workerOptions.dropped = [&missing](const job& j) {
      if (!j.isMap()) missing.Unstored(j.id);
    };
  }
  // Room for a few jobs per worker: planning stays ahead of them, and waits
  // seldom.
  Queue<job> jobs(static_cast<size_t>(std::max<int64_t>(settings.thread, 1)) * 4 + 64);
  WorkersLeft wg(n);
  FirstError failure;

  Planner planner(pl, planOptions, [&](const std::string& location) {
    RetryOptions retry;
    retry.retry = settings.retry;
    retry.stop = stop.get_token();
    return fetchKey(client, location, retry);
  });
  // What ended a recording early; it is merged all the same.
  Error endError;
  {
    // Declared after everything the workers use, so that leaving this
    // block joins them first.
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<size_t>(n));
    for (int64_t i = 1; i <= n; ++i) {
      try {
        workers.emplace_back([&, i] {
          Error err = dlWorker(static_cast<int>(i), jobs, workerOptions, stop.get_token());
          if (err) {
            failure.Set(err);
            stop.request_stop();
          }
          wg.Done();
        });
      } catch (const std::exception& e) {
        if (workers.empty()) {
          leaveForResume();
          return Error::New(std::string("start worker: ") + e.what());
        }
        // The system gives no more threads: the ones it gave do the work.
        logErr.Println("started " + std::to_string(workers.size()) + " of " +
                       std::to_string(n) + " workers:", e.what());
        wg.Done(n - static_cast<int64_t>(workers.size()));
        break;
      }
    }

    // Queues the segments of `from` not queued before (in a recording,
    // those after the last sequence number seen; the ones skipped over are
    // a gap). Returns whether there were any.
    int64_t planned = 0;
    uint64_t nextSeq = 0;
    auto feed = [&](const Playlist& from) -> std::expected<bool, Error> {
      bool added = false;
      for (const SegmentEntry& seg : from.segments) {
        if (seg.uri.empty() || stop.stop_requested()) break;
        if (live && finish.stop_requested()) break;
        if (live && planned > 0) {
          if (seg.sequenceNumber < nextSeq) continue;
          if (seg.sequenceNumber > nextSeq) {
            logSlidOut(nextSeq, seg.sequenceNumber - 1);
            missing.Gap(nextSeq, seg.sequenceNumber - 1);
          }
        }
        auto step = planner.Next(seg);
        if (!step) return std::unexpected(step.error());
        nextSeq = seg.sequenceNumber + 1;
        ++planned;
        added = true;
        if (step->map && !kept.maps.contains(step->map->id)) jobs.Push(std::move(*step->map));
        if (step->gap) {
          logErr.Output(step->segment.label() + " left out: the playlist marks it as a gap");
          progress.SegmentDone();
        } else if (kept.segments.contains(step->segment.id)) {
          progress.SegmentDone();
        } else {
          jobs.Push(std::move(step->segment));
        }
      }
      return added;
    };

    auto fed = feed(pl);
    if (!fed) {
      if (live) {
        endError = fed.error();
      } else if (!stop.stop_requested()) {
        // A key request cut short by a stop is not the run's failure.
        failure.Set(fed.error());
        stop.request_stop();
      }
    }

    if (live && fed) {
      // Reloads on a client of their own, with the workers' options, that
      // the end of the recording stops as well as an abort: a playlist
      // request that hangs must not hold up a Ctrl-C.
      std::stop_source reloadStop;
      auto stopReloads = [&reloadStop] { reloadStop.request_stop(); };
      std::stop_callback onFinish(finish, stopReloads);
      std::stop_callback onStop(stop.get_token(), stopReloads);
      ClientOptions reloadOptions = workerOptions.client;
      reloadOptions.stop = reloadStop.get_token();
      Client reloads(reloadOptions);
      // One load at a time lives here; the planner follows it.
      std::optional<Playlist> loaded;
      const Playlist* current = &pl;
      auto lastLoad = started;
      bool changed = true;
      int64_t failures = 0;
      while (true) {
        double target = current->targetDuration > 0 ? current->targetDuration : 1.0;
        if (!changed) target /= 2;
        const auto due = lastLoad + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(target));
        if (!SleepFor(due - std::chrono::steady_clock::now(), stop.get_token(), finish)) break;
        lastLoad = std::chrono::steady_clock::now();
        auto next = decode(reloads, location);
        if (stop.stop_requested() || finish.stop_requested()) break;
        if (!next) {
          logErr.Output("reload playlist failed: " + next.error().message());
          if (++failures > settings.retry) {
            endError = Error::Wrap("reload playlist failed", next.error());
            break;
          }
          changed = false;
          continue;
        }
        failures = 0;
        loaded = std::move(*next);
        current = &*loaded;
        planner.Follow(*current);
        auto added = feed(*current);
        if (!added) {
          endError = added.error();
          break;
        }
        changed = *added;
        progress.SetTotal(planned);
        if (!MayGrow(*current)) break;
      }
    }
    jobs.Close();
    // The journal's gathered lines go out while the workers are at it, so
    // that a run killed while they wait loses none of them.
    while (!wg.WaitFor(kJournalFlushEvery)) {
      if (journal) journal->Flush();
    }
  }

  if (Error err = failure.Get()) {
    leaveForResume();
    return err;
  }
  if (stop.stop_requested()) {
    leaveForResume();
    return ErrCanceled;
  }

  // What the output holds: every segment stored once, each map where it is
  // placed.
  std::span<const uint64_t> ids = planner.seqIDs();
  std::span<const MapPlacement> maps = planner.maps();
  std::vector<uint64_t> storedIds;
  std::vector<MapPlacement> storedMaps;
  if (!missing.unstored().empty()) {
    storedIds = planner.seqIDs();
    storedMaps = planner.maps();
    LeaveOut(missing.unstored(), storedIds, storedMaps);
    ids = storedIds;
    maps = storedMaps;
  }
  uint64_t bytes = 0;
  if (settings.noMerge) {
    for (uint64_t id : ids) bytes += sizeOf(dir.Path(JobKind::kSegment, id));
    for (const MapPlacement& m : maps) bytes += sizeOf(dir.Path(JobKind::kMap, m.map));
    logDone(ids.size(), bytes, std::chrono::steady_clock::now() - started, dir.shown());
  } else {
    if (Error err = merge(settings.output, dir, ids, maps, stop.get_token(), &bytes)) {
      leaveForResume();
      if (err.Is(ErrCanceled)) return err;
      return Error::Wrap("merge failed", err);
    }
    logDone(ids.size(), bytes, std::chrono::steady_clock::now() - started, settings.output);
  }
  if (journal) journal->Remove();

  if (missing.anyGap()) {
    const std::string which = missing.GapText();
    const bool one = which.find_first_of(",-") == std::string::npos;
    Error gaps = Error::WithCause("the recording has gaps: " +
                                      (one ? "segment " + which + " is missing"
                                           : "segments " + which + " are missing"),
                                  ErrRecordingGaps);
    if (!endError) return gaps;
    logErr.Output(gaps.message());
  }
  return endError;
}

}  // namespace hlsfetch
