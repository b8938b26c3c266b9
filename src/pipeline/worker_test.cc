#include "pipeline/worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <iterator>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_stream_server.h"
#include "support/log_capture.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::CountOpenFds;
using testing_support::EncryptAes128Cbc;
using testing_support::FakeRequest;
using testing_support::FakeStreamServer;
using testing_support::FileExists;
using testing_support::Hex;
using testing_support::ReadFile;
using testing_support::SegmentBytes;
using testing_support::SequenceIv;
using testing_support::WriteFile;

class WorkerTest : public testing_support::LogCaptureTest {};

// The waits a worker asks for, recorded; the worker goes on at once.
class FakeWait {
 public:
  WaitFunction Function() {
    return [this](std::chrono::milliseconds d, const std::stop_token&) {
      std::lock_guard<std::mutex> lock(mu_);
      waits_.push_back(d);
      return true;
    };
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;  // guarded by mu_
};

// The documented waits after the failed attempts 0, 1, 2...: 0.5, 1, 2, 4,
// 8 s, and 8 s from then on.
constexpr int64_t kWaitsMs[] = {500, 1000, 2000, 4000, 8000, 8000};

// The backoff after the failed attempt number `retry`, [lowest, highest]:
// the documented wait x, shortened by up to a quarter, [3/4 x, x].
std::pair<std::chrono::milliseconds, std::chrono::milliseconds> Backoff(int64_t retry) {
  constexpr int64_t kLast = std::size(kWaitsMs) - 1;
  const std::chrono::milliseconds full(kWaitsMs[std::min(retry, kLast)]);
  return {full * 3 / 4, full};
}

// A job of segment `id` read from the local file `path`, stored as received.
// The results worker `id` sent for `jobs`, in order.
std::vector<Event> RunWorker(int id, Queue<WorkerTask>& jobs, const WorkerOptions& options,
                             std::stop_token stop = {}) {
  Events events;
  dlWorker(id, jobs, options, events, std::move(stop));
  std::vector<Event> out;
  while (auto ev = events.Receive(std::chrono::milliseconds(0))) out.push_back(std::move(*ev));
  return out;
}

// The first failure among them that is not a stop.
Error FirstFailure(const std::vector<Event>& events) {
  for (const Event& ev : events) {
    if (ev.kind == Event::Kind::kFailed && !ev.err.Is(ErrCanceled)) return ev.err;
  }
  return Error();
}

job LocalJob(uint64_t id, std::string path) {
  job j;
  j.id = id;
  j.url = std::move(path);
  return j;
}

// A worker meets every kind of failed attempt before each segment gets
// through; the messages are exact, the stored segments are right, and
// nothing it opened stays open.
TEST_F(WorkerTest, RetriesAndClosesEverything) {
  const std::string parts = dir_.Join("parts");
  std::filesystem::create_directory(parts);
  WorkDir dir(parts);
  FakeWait wait;
  WorkerOptions options{dir, 6, ClientOptions(), std::nullopt};
  options.wait = wait.Function();
  const std::string key(16, '\x5a');

  // Per segment, the server answers in turn: 500, 206, a body cut short, a
  // body with bad padding, a good body while a directory holds the name of
  // its temporary file, and at last the good body.
  std::atomic<int> requests{0};
  auto handler = [&](const FakeRequest& req, httplib::Response& res) {
    if (!req.path.starts_with("/seg") || !req.path.ends_with(".ts")) return false;
    uint64_t seq = std::stoull(req.path.substr(4));
    std::string good = EncryptAes128Cbc(SegmentBytes(seq, 40000), key, SequenceIv(seq));
    int n = requests++ % 6;
    std::error_code ec;
    const std::string tmp = parts + "/" + std::to_string(seq) + ".tmp";
    if (n == 4 || n == 5) std::filesystem::remove(tmp, ec);  // an earlier attempt's file
    if (n == 4) std::filesystem::create_directory(tmp, ec);
    switch (n) {
      case 0:
        res.status = 500;
        res.set_content("oops", "text/plain");
        break;
      case 1:
        res.status = 206;
        res.set_content(good, "video/mp2t");
        break;
      case 2:
        res.set_content_provider(good.size(), "video/mp2t",
                                 [good](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0) return false;  // drop the connection
                                   sink.write(good.data(), 20000);
                                   return true;
                                 });
        break;
      case 3:
        res.set_content(EncryptAes128Cbc(SegmentBytes(seq, 40000), std::string(16, 'w'),
                                         SequenceIv(seq)),
                        "video/mp2t");
        break;
      default:
        res.set_content(good, "video/mp2t");
    }
    return true;
  };
  auto keyBuf = std::make_shared<const std::vector<uint8_t>>(key.begin(), key.end());
  std::string base;

  // One worker on the given segments against a server of its own, stopped
  // (its threads joined, its sockets closed) before this returns.
  auto session = [&](std::vector<uint64_t> ids) {
    FakeStreamServer server;
    server.Handle("", handler);
    base = server.Url("/");
    Queue<WorkerTask> jobs(ids.size() + 1);
    for (uint64_t id : ids) {
      std::string iv = SequenceIv(id);
      jobs.Push(job{id, base + "seg" + std::to_string(id) + ".ts", keyBuf,
                    std::make_shared<const std::vector<uint8_t>>(iv.begin(), iv.end()),
                    JobKind::kSegment, std::nullopt});
    }
    jobs.Close();
    EXPECT_FALSE(FirstFailure(RunWorker(1, jobs, options)));
  };

  // A first run lets the libraries make whatever they keep for the life of
  // the process before the count is taken.
  requests = 5;
  session({1});
  ResetLogs();
  requests = 0;
  int before = CountOpenFds();
  session({7, 8});
  EXPECT_EQ(CountOpenFds(), before);

  for (uint64_t id : {7, 8}) {
    EXPECT_EQ(ReadFile(options.dir.Path(JobKind::kSegment, id)), SegmentBytes(id, 40000)) << id;
  }
  // Whatever failed (none of it a 429 or 503), the waits double.
  std::vector<std::chrono::milliseconds> waits = wait.waits();
  ASSERT_EQ(waits.size(), 10u);  // five for each segment after the first
  for (size_t i = 0; i < waits.size(); ++i) {
    auto [lowest, highest] = Backoff(static_cast<int64_t>(i % 5));
    EXPECT_GE(waits[i], lowest) << i;
    EXPECT_LE(waits[i], highest) << i;
  }
  std::vector<std::string> wantOut, wantErr;
  for (int id : {7, 8}) {
    std::string s = std::to_string(id);
    std::string url = base + "seg" + s + ".ts";
    wantOut.push_back("worker [1] downloading seg " + s + " (decrypting, iv " +
                      Hex(SequenceIv(id)) + ")");
    for (int r = 1; r <= 5; ++r) wantOut.push_back("retry seg " + s + ": " + std::to_string(r));
    wantErr.push_back("download seg " + s + " from " + url +
                      " response not good (500 Internal Server Error)");
    wantErr.push_back("download seg " + s + " from " + url + " response not good (206 Partial Content)");
    wantErr.push_back("");  // the cut-short body: the client's words
    wantErr.push_back("seg " + s + " decrypt/final error: bad padding");
    wantErr.push_back("seg " + s + " create temp file error: open " + parts + "/" + s +
                      ".tmp: Is a directory");
  }
  EXPECT_EQ(OutLines(), wantOut);
  std::vector<std::string> errs = ErrLines();
  ASSERT_EQ(errs.size(), wantErr.size());
  for (size_t i = 0; i < errs.size(); ++i) {
    if (wantErr[i].empty()) {
      EXPECT_TRUE(errs[i].starts_with("seg " + std::to_string(i < 5 ? 7 : 8) +
                                      " decrypt/write error: "))
          << errs[i];
    } else {
      EXPECT_EQ(errs[i], wantErr[i]);
    }
  }
}

// A segment stored from a local file, clear and decrypted.
TEST_F(WorkerTest, ReadsLocalFiles) {
  WorkDir dir(dir_.path());
  const WorkerOptions options{dir, 3, ClientOptions(), std::nullopt};
  const std::string key(16, '\x42');
  WriteFile(dir_.Join("clear.ts"), SegmentBytes(1, 1000));
  WriteFile(dir_.Join("enc.ts"), EncryptAes128Cbc(SegmentBytes(2, 4096), key, SequenceIv(9)));
  auto keyBuf = std::make_shared<const std::vector<uint8_t>>(key.begin(), key.end());
  std::string iv = SequenceIv(9);
  auto ivBuf = std::make_shared<const std::vector<uint8_t>>(iv.begin(), iv.end());

  Queue<WorkerTask> jobs(4);
  jobs.Push(job{5, dir_.Join("clear.ts"), nullptr, nullptr, JobKind::kSegment, std::nullopt});
  jobs.Push(job{9, dir_.Join("enc.ts"), keyBuf, ivBuf, JobKind::kSegment, std::nullopt});
  jobs.Close();
  EXPECT_FALSE(FirstFailure(RunWorker(3, jobs, options)));

  EXPECT_EQ(ReadFile(dir_.Join("5.tmp")), SegmentBytes(1, 1000));
  EXPECT_EQ(ReadFile(dir_.Join("9.tmp")), SegmentBytes(2, 4096));
  EXPECT_EQ(OutLines(), (std::vector<std::string>{
                            "worker [3] downloading seg 5",
                            "worker [3] downloading seg 9 (decrypting, iv "
                            "00000000000000000000000000000009)"}));
  EXPECT_TRUE(ErrLines().empty());
}

// What the server said travels from the failed attempt to the wait: a 429
// with seconds, then a 503 with a date, then the segment.
TEST_F(WorkerTest, WaitsAsTheServerAsks) {
  std::atomic<int> requests{0};
  FakeStreamServer server;
  server.Handle("/seg.ts", [&](const FakeRequest&, httplib::Response& res) {
    switch (requests++) {
      case 0:
        res.status = 429;
        res.set_header("Retry-After", "7");
        break;
      case 1: {
        // Twenty seconds from now, as a date: whole seconds, so the wait
        // is a little less.
        std::time_t at = std::time(nullptr) + 20;
        char date[64];
        std::tm tm;
        gmtime_r(&at, &tm);
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        res.status = 503;
        res.set_header("Retry-After", date);
        break;
      }
      default:
        res.set_content("segment", "video/mp2t");
    }
    return true;
  });

  WorkDir dir(dir_.path());
  FakeWait wait;
  WorkerOptions options{dir, 5, ClientOptions(), std::nullopt};
  options.wait = wait.Function();
  Queue<WorkerTask> jobs(2);
  jobs.Push(LocalJob(3, server.Url("/seg.ts")));
  jobs.Close();
  EXPECT_FALSE(FirstFailure(RunWorker(1, jobs, options)));

  EXPECT_EQ(ReadFile(dir_.Join("3.tmp")), "segment");
  std::vector<std::chrono::milliseconds> waits = wait.waits();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], std::chrono::seconds(7));
  EXPECT_GE(waits[1], std::chrono::seconds(18));
  EXPECT_LE(waits[1], std::chrono::seconds(20));
  EXPECT_EQ(OutLines(), (std::vector<std::string>{"worker [1] downloading seg 3",
                                                  "retry seg 3: 1", "retry seg 3: 2"}));
}

// A stop during the wait ends the job at once: no further attempt, no
// line about it.
TEST_F(WorkerTest, StopEndsTheWait) {
  WorkDir dir(dir_.path());
  std::stop_source stop;
  int waits = 0;
  WorkerOptions options{dir, 5, ClientOptions(), std::nullopt};
  options.wait = [&](std::chrono::milliseconds, const std::stop_token& token) {
    ++waits;
    stop.request_stop();
    return !token.stop_requested();
  };
  const std::string missing = dir_.Join("missing.ts");
  Client client;
  std::vector<uint8_t> run(kCopyChunk);
  auto stored = storeJob(1, client, run, options, LocalJob(4, missing), stop.get_token());
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().Is(ErrCanceled)) << stored.error().message();
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(OutLines(), std::vector<std::string>{"worker [1] downloading seg 4"});
  EXPECT_EQ(ErrLines().size(), 1u);
}

// Every job taken gets one result: stored (a file complete and closed, of
// the size reported), failed for good (in a recording the worker goes on),
// and, once the recording is finishing, dropped.
TEST_F(WorkerTest, EveryJobGetsOneResult) {
  WriteFile(dir_.Join("a.ts"), "aaaa");
  WriteFile(dir_.Join("b.ts"), "bbbbbbbb");
  WorkDir dir(dir_.path());
  std::stop_source finish;
  WorkerOptions options{dir, 0, ClientOptions(), std::nullopt};
  options.finish = finish.get_token();
  options.goOnAfterFailure = true;
  auto heard = [&](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& ev : events) {
      switch (ev.kind) {
        case Event::Kind::kStored:
          out.push_back("stored " + ev.j.label() + " " + std::to_string(ev.stash.size()));
          EXPECT_EQ(std::filesystem::file_size(dir.Path(ev.j.kind, ev.j.id)), ev.stash.size());
          break;
        case Event::Kind::kFailed:
          out.push_back("failed " + ev.j.label() + ": " + ev.err.message());
          break;
        case Event::Kind::kDropped:
          out.push_back("dropped " + ev.j.label());
          break;
        default:
          out.push_back("?");
      }
    }
    return out;
  };

  Queue<WorkerTask> jobs(8);
  jobs.Push(LocalJob(1, dir_.Join("a.ts")));
  jobs.Push(LocalJob(2, dir_.Join("missing.ts")));
  job map = LocalJob(0, dir_.Join("b.ts"));
  map.kind = JobKind::kMap;
  jobs.Push(map);
  jobs.Push(LocalJob(3, dir_.Join("b.ts")));
  jobs.Close();
  EXPECT_EQ(heard(RunWorker(1, jobs, options)),
            (std::vector<std::string>{"stored seg 1 4", "failed seg 2: seg 2 failed after 0 retries",
                                      "stored map 0 8", "stored seg 3 8"}));

  finish.request_stop();
  Queue<WorkerTask> more(4);
  more.Push(LocalJob(4, dir_.Join("a.ts")));
  more.Push(map);
  more.Close();
  EXPECT_EQ(heard(RunWorker(1, more, options)),
            (std::vector<std::string>{"dropped seg 4", "dropped map 0"}));
  EXPECT_FALSE(FileExists(dir_.Join("4.tmp")));
}

// A job that fails every attempt comes back as an error that carries the
// line the run ends with; the worker itself logs only the attempts, and
// answers the jobs after it as canceled without touching them.
TEST_F(WorkerTest, FailedJobComesBackAndTheRestIsDropped) {
  WriteFile(dir_.Join("good.ts"), "good");
  const std::string missing = dir_.Join("missing.ts");
  for (int64_t retry : {2, 0, -1}) {
    SCOPED_TRACE(retry);
    ResetLogs();
    WorkDir dir(dir_.path());
    FakeWait wait;
    WorkerOptions options{dir, retry, ClientOptions(), std::nullopt};
    options.wait = wait.Function();
    Queue<WorkerTask> jobs(4);
    jobs.Push(LocalJob(4, missing));
    jobs.Push(LocalJob(5, dir_.Join("good.ts")));
    jobs.Close();
    std::vector<Event> events = RunWorker(2, jobs, options);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].err.Is(ErrCanceled));
    EXPECT_FALSE(FileExists(dir_.Join("5.tmp")));
    Error err = FirstFailure(events);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrSegmentFailed));
    EXPECT_EQ(err.message(), "seg 4 failed after " + std::to_string(retry) + " retries");

    std::vector<std::string> wantOut = {"worker [2] downloading seg 4"};
    std::vector<std::string> wantErr;
    for (int64_t r = 0; r <= retry; ++r) {
      if (r > 0) wantOut.push_back("retry seg 4: " + std::to_string(r));
      wantErr.push_back("open seg 4 (" + missing + ") error: open " + missing +
                        ": No such file or directory");
    }
    EXPECT_EQ(OutLines(), wantOut);
    EXPECT_EQ(ErrLines(), wantErr);
  }
}

// Beside a fetch loop, a worker keeps the loop's slots right: a job the
// loop handed on leaves its count once taken, the worker's open connection
// holds a slot until it closes it (told to, while it waits for a job), and
// a job that fails for good stops the loop too, outside a recording only.
TEST_F(WorkerTest, KeepsTheLoopsSlotsRight) {
  FakeStreamServer server;
  server.Handle("/a.ts", [](const FakeRequest&, httplib::Response& res) {
    res.set_content("aaaa", "video/mp2t");
    return true;
  });
  const std::string missing = dir_.Join("missing.ts");
  for (bool recording : {false, true}) {
    SCOPED_TRACE(recording);
    WorkDir dir(dir_.path());
    SlotLedger ledger(2);
    WorkerOptions options{dir, 0, ClientOptions(), std::nullopt};
    options.slots = &ledger;
    options.goOnAfterFailure = recording;
    Queue<WorkerTask> jobs(4);
    Events events;
    std::jthread worker([&] { dlWorker(1, jobs, options, events, {}); });
    auto next = [&] { return events.Receive(std::chrono::seconds(30)); };
    // The loop hands its transfer's job on.
    ledger.LoopTook();
    ledger.HandOn();
    jobs.Push(WorkerTask(LocalJob(1, server.Url("/a.ts")), std::nullopt, true));
    std::optional<Event> stored = next();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kind, Event::Kind::kStored);
    // The worker waits for a job, its connection open: one slot is its.
    EXPECT_EQ(ledger.taken(), 1u);
    EXPECT_EQ(ledger.FreeForLoop(), 1u);
    ledger.SetCloseIdle(true);
    jobs.Nudge();
    for (int i = 0; i < 3000 && ledger.taken() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ledger.FreeForLoop(), 2u);
    // A local file holds no connection.
    jobs.Push(LocalJob(2, missing));
    std::optional<Event> failed = next();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->err.Is(ErrSegmentFailed));
    EXPECT_EQ(ledger.taken(), 0u);
    EXPECT_EQ(ledger.failedForGood(), !recording);
    jobs.Close();
  }
}

// Once the run is stopping, a worker abandons its attempt at once, says
// nothing about it, and neither retries nor starts another job.
TEST_F(WorkerTest, StopAbandonsTheAttemptSilently) {
  // A server that answers the first segment only after the stop came.
  std::atomic<bool> stopped{false};
  FakeStreamServer server;
  server.Handle("/slow.ts", [&](const FakeRequest&, httplib::Response& res) {
    while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = 500;
    return true;
  });
  WriteFile(dir_.Join("next.ts"), "next");

  std::stop_source stop;
  WorkDir dir(dir_.path());
  WorkerOptions options{dir, 5, ClientOptions(), std::nullopt};
  options.client.stop = stop.get_token();
  Queue<WorkerTask> jobs(4);
  job slow = LocalJob(1, server.Url("/slow.ts"));
  jobs.Push(slow);
  jobs.Push(LocalJob(2, dir_.Join("next.ts")));
  jobs.Close();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
    stopped = true;
  });
  std::vector<Event> events = RunWorker(1, jobs, options, stop.get_token());
  ASSERT_EQ(events.size(), 2u);
  for (const Event& ev : events) EXPECT_TRUE(ev.err.Is(ErrCanceled)) << ev.j.label();
  stopper.join();

  EXPECT_EQ(OutLines(), std::vector<std::string>{"worker [1] downloading seg 1"});
  EXPECT_TRUE(ErrLines().empty());
  EXPECT_FALSE(FileExists(dir_.Join("2.tmp")));
}

}  // namespace
}  // namespace hlsfetch
