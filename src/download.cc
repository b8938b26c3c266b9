#include "download.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "log.h"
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

Error download(const Settings& settings, Client& client, const Playlist& pl,
               std::stop_source stop) {
  const auto started = std::chrono::steady_clock::now();
  // With no worker nothing would ever empty the queue.
  const int64_t n = std::max<int64_t>(settings.thread, 1);
  WorkerOptions workerOptions{WorkDir(settings.tmpDir), settings.retry, ClientOptions()};
  workerOptions.client.userAgent = settings.userAgent;
  workerOptions.client.stop = stop.get_token();
  Queue<job> jobs(static_cast<size_t>(n) + 16);
  std::latch wg(static_cast<std::ptrdiff_t>(n));
  FirstError failure;

  auto end = std::ranges::find_if(pl.segments,
                                  [](const SegmentEntry& seg) { return seg.uri.empty(); });
  progress.SetTotal(end - pl.segments.begin());
  Planner planner(pl,
                  PlanOptions{settings.baseURL, settings.customKey, settings.raw},
                  [&client](const std::string& location) { return fetchKey(client, location); });
  {
    // Declared after everything the workers use, so that leaving this
    // block joins them first.
    std::vector<std::jthread> workers;
    try {
      for (int64_t i = 1; i <= n; ++i) {
        workers.emplace_back([&, i] {
          Error err = dlWorker(static_cast<int>(i), jobs, workerOptions, stop.get_token());
          if (err) {
            failure.Set(err);
            stop.request_stop();
          }
          wg.count_down();
        });
      }
    } catch (const std::exception& e) {
      // The workers that did start end once the closed queue is empty.
      failure.Set(Error::New(std::string("start worker: ") + e.what()));
      stop.request_stop();
      jobs.Close();
      return failure.Get();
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
  const WorkDir dir(settings.tmpDir);
  if (settings.noMerge) {
    uint64_t bytes = 0;
    for (uint64_t id : planner.seqIDs()) bytes += sizeOf(dir.Path(TempKind::kSegment, id));
    std::set<uint64_t> maps;
    for (const MapPlacement& m : planner.maps()) maps.insert(m.map);
    for (uint64_t n : maps) bytes += sizeOf(dir.Path(TempKind::kMap, n));
    logDone(planner.seqIDs().size(), bytes, std::chrono::steady_clock::now() - started,
            settings.tmpDir.empty() ? "." : settings.tmpDir);
    return Error();
  }
  if (Error err = merge(settings.output, dir, planner.seqIDs(), planner.maps())) {
    return Error::Wrap("merge failed", err);
  }
  logDone(planner.seqIDs().size(), sizeOf(settings.output),
          std::chrono::steady_clock::now() - started, settings.output);
  return Error();
}

}  // namespace hlsfetch
