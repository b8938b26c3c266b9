/*
 * Drives a LoopPool against a local fake HTTP server and checks what comes out at both ends: one
 * event per job with the right bytes or error, the requests the server counted, and the lines
 * logged. Each test sets up the server's answers, builds jobs and worker options, and passes them
 * to the fixture, which submits the jobs, closes the pool and gathers events by job label. The
 * cases cover retries, redirects and decryption, a stalled response, a failure that ends the run,
 * and a stop during requests.
 */
#include "pipeline/fetch_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/file.h"
#include "support/fake_stream_server.h"
#include "support/log_capture.h"
#include "support/stream.h"
#include "support/string_sink.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::EncryptAes128Cbc;
using testing_support::FakeRequest;
using testing_support::FakeStreamServer;
using testing_support::ReadFile;
using testing_support::SegmentBytes;
using testing_support::SequenceIv;
using testing_support::StringSink;

class FetchLoopTest : public testing_support::LogCaptureTest {
 protected:
  // Runs `jobs` through a pool whose loop takes every job from the first,
  // with `threads` workers, and returns one result per job, by label.
  std::map<std::string, Event> Run(std::vector<job> jobs, WorkerOptions options, int threads,
                                   std::stop_source stop = {}) {
    // The pool keeps a reference to this channel, so it is declared outside the inner scope: the
    // pool's destructor joins its threads while the channel still exists.
    Events events;
    std::map<std::string, Event> results;
    {
      // The last argument turns the loop on from the first job; without it, jobs go to the worker
      // threads until Observe reports a small enough average.
      auto pool = LoopPool::Start(threads, options, events, stop.get_token(), true);
      EXPECT_TRUE(pool.has_value());
      if (!pool) return results;
      const size_t n = jobs.size();
      for (job& j : jobs) (*pool)->Submit(std::move(j));
      (*pool)->Close();
      // A lost result ends the wait after 30 seconds with a short map, which the callers' size
      // checks then report.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (results.size() < n && std::chrono::steady_clock::now() < deadline) {
        if (auto ev = events.Receive(std::chrono::milliseconds(50))) {
          // The label is copied before the event is moved into the map. For a duplicate, emplace
          // keeps the first event and the expectation above it fails.
          std::string label = ev->j.label();
          EXPECT_FALSE(results.contains(label)) << label << " had two results";
          results.emplace(label, std::move(*ev));
        }
      }
    }
    // Nothing more once the pool is gone.
    EXPECT_FALSE(events.Receive(std::chrono::milliseconds(0)).has_value());
    return results;
  }

  // The id must be distinct within a run, since results are told apart by the label made from it.
  // No range is set, which keeps the job eligible for the loop.
  static job Segment(uint64_t id, std::string url) {
    job j;
    j.id = id;
    j.order = id;
    j.rank = id;
    j.url = std::move(url);
    return j;
  }

  // Reads the job's file in the work directory, so it fits only results stored there; the test
  // that sets a StashBudget reads through the stash instead.
  std::string Stored(const WorkDir& dir, const Event& ev) {
    return ReadFile(dir.Path(ev.j.kind, ev.j.id));
  }
};

// Plain answers, decrypted ones, a redirect and failures that are retried
// all come out as the workers would make them: the bytes, one result per
// job, the lines of the failed attempts and the retries, and one request
// per attempt (a redirect's hop on the same footing).
TEST_F(FetchLoopTest, EveryJobAsAWorkerWouldStoreIt) {
  const std::string key = "loop-test-key-16";
  FakeStreamServer server;
  constexpr uint64_t kJobs = 24;
  for (uint64_t i = 0; i < kJobs; ++i) {
    // Length and content both depend on i (3000 bytes for 0, 3391 for 23), so a body delivered to
    // the wrong job is noticed.
    std::string body = SegmentBytes(i, 3000 + i * 17);
    if (i % 3 == 1) body = EncryptAes128Cbc(body, key, SequenceIv(i));
    server.AddFile("/seg" + std::to_string(i) + ".ts", body);
  }
  server.AddFile("/moved/seg5.ts", SegmentBytes(5, 3000 + 5 * 17));
  server.Handle("/seg5.ts", [](const FakeRequest&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/moved/seg5.ts");
    return true;
  });
  // Atomic because handlers run on the server's threads. The counter reads 0 and 1 for the first
  // two requests, which get a 404; at 2 the handler returns false and the registered file is
  // served.
  std::atomic<int> missing{0};
  server.Handle("/seg9.ts", [&](const FakeRequest&, httplib::Response& res) {
    if (missing++ >= 2) return false;
    res.status = 404;
    res.set_content("not yet", "text/plain");
    return true;
  });
  server.Handle("/seg17.ts", [](const FakeRequest&, httplib::Response& res) {
    res.status = 410;
    return true;
  });

  WorkDir dir(dir_.path());
  StashBudget budget(uint64_t{1} << 20);
  WorkerOptions options{dir, 3, ClientOptions(), std::nullopt};
  options.budget = &budget;
  // Retries go ahead without any real pause.
  options.wait = [](std::chrono::milliseconds, const std::stop_token&) { return true; };
  // Without this, seg 17's final failure would cancel the jobs not yet begun.
  options.goOnAfterFailure = true;
  std::vector<job> jobs;
  const auto keyBytes = std::make_shared<const std::vector<uint8_t>>(key.begin(), key.end());
  for (uint64_t i = 0; i < kJobs; ++i) {
    job j = Segment(i, server.Url("/seg" + std::to_string(i) + ".ts"));
    if (i % 3 == 1) {
      // The IV must come from the same index that encrypted the body above.
      const std::string iv = SequenceIv(i);
      j.key = keyBytes;
      j.iv = std::make_shared<const std::vector<uint8_t>>(iv.begin(), iv.end());
    }
    jobs.push_back(std::move(j));
  }
  std::map<std::string, Event> results = Run(std::move(jobs), options, 3);
  ASSERT_EQ(results.size(), kJobs);

  for (uint64_t i = 0; i < kJobs; ++i) {
    const Event& ev = results.at("seg " + std::to_string(i));
    if (i == 17) {
      ASSERT_EQ(ev.kind, Event::Kind::kFailed);
      EXPECT_EQ(ev.err.message(), "seg 17 failed after 3 retries");
      continue;
    }
    ASSERT_EQ(ev.kind, Event::Kind::kStored) << ev.err.message();
    StringSink bytes;
    ASSERT_FALSE(ev.stash.WriteTo(bytes, dir, ev.j.kind, ev.j.id));
    EXPECT_TRUE(bytes.text == SegmentBytes(i, 3000 + i * 17)) << "seg " << i;
  }
  EXPECT_EQ(server.Count("/seg9.ts"), 3);
  // One first attempt plus three retries. The loop's own attempt counts as the first; if the
  // workers started afresh after the hand-over, there would be five requests.
  EXPECT_EQ(server.Count("/seg17.ts"), 4);
  // The redirect is followed within the same attempt, so the original address is not asked for
  // again.
  EXPECT_EQ(server.Count("/seg5.ts"), 1);
  EXPECT_EQ(server.Count("/moved/seg5.ts"), 1);
  for (uint64_t i = 0; i < kJobs; ++i) {
    if (i != 5 && i != 9 && i != 17) {
      EXPECT_EQ(server.Count("/seg" + std::to_string(i) + ".ts"), 1) << i;
    }
  }

  const std::string seg9 = "download seg 9 from " + server.Url("/seg9.ts") +
                           " response not good (404 Not Found)";
  const std::string seg17 = "download seg 17 from " + server.Url("/seg17.ts") +
                            " response not good (410 Gone)";
  std::vector<std::string> err = ErrLines();
  // Failures of the two jobs may interleave in any order across threads, so both lists are sorted
  // before they are compared.
  std::sort(err.begin(), err.end());
  std::vector<std::string> want = {seg17, seg17, seg17, seg17, seg9, seg9};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(err, want);
  int downloading = 0;
  int retries = 0;
  for (const std::string& line : OutLines()) {
    if (line.find("] downloading seg ") != std::string::npos) ++downloading;
    if (line.starts_with("retry seg 9: ") || line.starts_with("retry seg 17: ")) ++retries;
  }
  // The loop logs this line when it takes a job; a job handed to a worker after its first attempt
  // must not log it again.
  EXPECT_EQ(downloading, static_cast<int>(kJobs)) << "one line per job";
  // Two retries for seg 9, which succeeds on its third attempt, and three for seg 17.
  EXPECT_EQ(retries, 2 + 3);
}

// A server that goes silent is given up on after the stall limit, as a
// worker gives up, and the next attempt gets the segment.
TEST_F(FetchLoopTest, StalledAnswerIsRetried) {
  FakeStreamServer server;
  for (uint64_t i = 0; i < 6; ++i) {
    server.AddFile("/seg" + std::to_string(i) + ".ts", SegmentBytes(i, 2000));
  }
  std::atomic<bool> stalled{false};
  server.Handle("/seg2.ts", [&](const FakeRequest&, httplib::Response&) {
    // Only the first request sleeps, as exchange returns the old value. Its 1500 ms are well past
    // the 300 ms stall limit, even with the loop checking for stalls only about every 100 ms.
    if (!stalled.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return false;
  });
  WorkDir dir(dir_.path());
  WorkerOptions options{dir, 2, ClientOptions(), std::nullopt};
  options.client.stallTimeout = std::chrono::milliseconds(300);
  options.wait = [](std::chrono::milliseconds, const std::stop_token&) { return true; };
  std::vector<job> jobs;
  for (uint64_t i = 0; i < 6; ++i) jobs.push_back(Segment(i, server.Url("/seg" + std::to_string(i) + ".ts")));
  std::map<std::string, Event> results = Run(std::move(jobs), options, 2);
  ASSERT_EQ(results.size(), 6u);
  for (const auto& [label, ev] : results) {
    ASSERT_EQ(ev.kind, Event::Kind::kStored) << label << ": " << ev.err.message();
  }
  EXPECT_EQ(Stored(dir, results.at("seg 2")), SegmentBytes(2, 2000));
  // Exactly one failed attempt is logged, in the wording a worker uses for a failed request.
  EXPECT_EQ(ErrLines(), (std::vector<std::string>{
                            "download seg 2 from " + server.Url("/seg2.ts") + " error: Get \"" +
                            server.Url("/seg2.ts") + "\": no data received for 300ms"}));
}

// Outside a recording, a job that fails for good ends the run: what comes
// after it is not tried (no request), as a worker tries no further job.
TEST_F(FetchLoopTest, FailureForGoodEndsTheRest) {
  FakeStreamServer server;
  for (uint64_t i = 0; i < 8; ++i) {
    server.AddFile("/seg" + std::to_string(i) + ".ts", SegmentBytes(i, 1000));
  }
  server.Handle("/seg2.ts", [](const FakeRequest&, httplib::Response& res) {
    res.status = 404;
    return true;
  });
  WorkDir dir(dir_.path());
  WorkerOptions options{dir, 0, ClientOptions(), std::nullopt};
  std::vector<job> jobs;
  for (uint64_t i = 0; i < 8; ++i) jobs.push_back(Segment(i, server.Url("/seg" + std::to_string(i) + ".ts")));
  // One worker means one slot, so segs 0 and 1 finish before seg 2 is tried and seg 3 cannot
  // already be under way when it fails. With two slots, a later segment might have been requested.
  std::map<std::string, Event> results = Run(std::move(jobs), options, 1);
  ASSERT_EQ(results.size(), 8u);
  EXPECT_EQ(results.at("seg 0").kind, Event::Kind::kStored);
  EXPECT_EQ(results.at("seg 1").kind, Event::Kind::kStored);
  EXPECT_EQ(results.at("seg 2").err.message(), "seg 2 failed after 0 retries");
  for (uint64_t i = 3; i < 8; ++i) {
    const Event& ev = results.at("seg " + std::to_string(i));
    EXPECT_TRUE(ev.kind == Event::Kind::kFailed && ev.err.Is(ErrCanceled)) << i;
    EXPECT_EQ(server.Count("/seg" + std::to_string(i) + ".ts"), 0) << i;
  }
}

// A stop ends what is under way at once: every job still gets its one
// result, as canceled.
TEST_F(FetchLoopTest, StopCancelsWhatIsUnderWay) {
  FakeStreamServer server;
  std::atomic<int> waiting{0};
  server.Handle("/slow.ts", [&](const FakeRequest&, httplib::Response&) {
    ++waiting;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return false;
  });
  WorkDir dir(dir_.path());
  WorkerOptions options{dir, 0, ClientOptions(), std::nullopt};
  std::stop_source stop;
  // Waits until both slots have a request at the server, so the stop hits running transfers and
  // not just queued jobs.
  std::jthread stopper([&] {
    while (waiting.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  std::vector<job> jobs;
  // All five share a URL but differ in id, which gives each its own label: two are under way at
  // the stop and three still wait.
  for (uint64_t i = 0; i < 5; ++i) jobs.push_back(Segment(i, server.Url("/slow.ts")));
  const auto start = std::chrono::steady_clock::now();
  // The stop source is passed by value, but copies share one stop state, so the stopper's request
  // reaches the pool.
  std::map<std::string, Event> results = Run(std::move(jobs), options, 2, stop);
  // The handlers hold their responses for 3 seconds. Run returns only after the pool's threads are
  // joined, so finishing below 2.5 seconds shows that none of them waited for a response.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_EQ(results.size(), 5u);
  for (const auto& [label, ev] : results) {
    EXPECT_EQ(ev.kind, Event::Kind::kFailed) << label;
    EXPECT_TRUE(ev.err.Is(ErrCanceled)) << label << ": " << ev.err.message();
  }
}

}  // namespace
}  // namespace hlsfetch
