#include "download.h"

#include <algorithm>
#include <exception>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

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

}  // namespace

Error download(const Settings& settings, Client& client, const Playlist& pl,
               std::stop_source stop) {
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
  if (settings.noMerge) return Error();
  if (Error err = merge(settings.output, WorkDir(settings.tmpDir), planner.seqIDs(),
                        planner.maps())) {
    return Error::Wrap("merge failed", err);
  }
  return Error();
}

}  // namespace hlsfetch
