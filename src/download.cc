#include "download.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "log.h"
#include "file.h"
#include "merge.h"
#include "planner.h"
#include "progress.h"
#include "queue.h"
#include "worker.h"

namespace hlsfetch {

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

}  // namespace

Error download(const Settings& settings, Client& client, WorkDir& dir, const Playlist& pl,
               std::stop_source stop) {
  const auto started = std::chrono::steady_clock::now();
  auto end = std::ranges::find_if(pl.segments,
                                  [](const SegmentEntry& seg) { return seg.uri.empty(); });
  const int64_t segments = end - pl.segments.begin();
  progress.SetTotal(segments);

  // A worker that would never get a job would only cost its start; with
  // none, nothing would ever empty the queue.
  const int64_t jobsAtMost = segments + static_cast<int64_t>(pl.maps.size());
  const int64_t n = std::max<int64_t>(std::min(settings.thread, jobsAtMost), 1);
  WorkerOptions workerOptions{dir, settings.retry, ClientOptionsFor(settings, stop.get_token()),
                              std::nullopt};
  if (auto out = StatPath(settings.output); out && out->regular && !settings.noMerge) {
    workerOptions.output = out->id;
  }
  Queue<job> jobs(static_cast<size_t>(std::max<int64_t>(settings.thread, 1)) + 16);
  std::latch wg(static_cast<std::ptrdiff_t>(n));
  FirstError failure;

  PlanOptions planOptions;
  planOptions.baseURL = settings.baseURL;
  planOptions.playlistURL = settings.playlistURL;
  planOptions.customKey = settings.customKey;
  planOptions.raw = settings.raw;
  Planner planner(pl, std::move(planOptions),
                  [&client](const std::string& location) { return fetchKey(client, location); });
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
          wg.count_down();
        });
      } catch (const std::exception& e) {
        if (workers.empty()) return Error::New(std::string("start worker: ") + e.what());
        // The system gives no more threads: the ones it gave do the work.
        logErr.Println("started " + std::to_string(workers.size()) + " of " +
                       std::to_string(n) + " workers:", e.what());
        wg.count_down(static_cast<std::ptrdiff_t>(n - static_cast<int64_t>(workers.size())));
        break;
      }
    }

    for (auto it = pl.segments.begin(); it != end && !stop.stop_requested(); ++it) {
      auto step = planner.Next(*it);
      if (!step) {
        // A key request cut short by a stop is not the run's failure.
        if (!stop.stop_requested()) failure.Set(step.error());
        stop.request_stop();
        break;
      }
      if (step->map) jobs.Push(std::move(*step->map));
      jobs.Push(std::move(step->segment));
    }
    jobs.Close();
    wg.wait();
  }

  if (Error err = failure.Get()) return err;
  if (stop.stop_requested()) return ErrCanceled;

  if (settings.noMerge) {
    // What the output would hold: every segment once, each map where it
    // is placed.
    uint64_t bytes = 0;
    for (uint64_t id : planner.seqIDs()) bytes += sizeOf(dir.Path(TempKind::kSegment, id));
    for (const MapPlacement& m : planner.maps()) {
      bytes += sizeOf(dir.Path(TempKind::kMap, m.map));
    }
    logDone(planner.seqIDs().size(), bytes, std::chrono::steady_clock::now() - started,
            dir.dir().empty() ? "." : dir.dir());
    return Error();
  }
  uint64_t bytes = 0;
  if (Error err = merge(settings.output, dir, planner.seqIDs(), planner.maps(),
                        stop.get_token(), &bytes)) {
    if (err.Is(ErrCanceled)) return err;
    return Error::Wrap("merge failed", err);
  }
  logDone(planner.seqIDs().size(), bytes, std::chrono::steady_clock::now() - started,
          settings.output);
  return Error();
}

}  // namespace hlsfetch
