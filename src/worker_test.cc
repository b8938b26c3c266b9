#include "worker.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/stream.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::CountOpenFds;
using testing_support::EncryptAes128Cbc;
using testing_support::FileExists;
using testing_support::Hex;
using testing_support::ReadFile;
using testing_support::SegmentBytes;
using testing_support::SequenceIv;
using testing_support::WriteFile;

class WorkerTest : public testing_support::LogCaptureTest {};

// A job of segment `id` read from the local file `path`, stored as received.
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
  const std::string away = dir_.Join("parts.away");
  std::filesystem::create_directory(parts);
  WorkDir dir(parts);
  const WorkerOptions options{dir, 6, ClientOptions(), std::nullopt};
  const std::string key(16, '\x5a');

  // Per segment, the server answers in turn: 500, 206, a body cut short, a
  // body with bad padding, a good body while the temporary directory is
  // missing, and at last the good body.
  std::atomic<int> requests{0};
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    uint64_t seq = std::stoull(req.matches[1]);
    std::string good = EncryptAes128Cbc(SegmentBytes(seq, 40000), key, SequenceIv(seq));
    int n = requests++ % 6;
    std::error_code ec;
    if (n == 4) std::filesystem::rename(parts, away, ec);
    if (n == 5) std::filesystem::rename(away, parts, ec);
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
  };
  auto keyBuf = std::make_shared<const std::vector<uint8_t>>(key.begin(), key.end());
  std::string base;

  // One worker on the given segments against a server of its own, stopped
  // (its threads joined, its sockets closed) before this returns.
  auto session = [&](std::vector<uint64_t> ids) {
    httplib::Server server;
    server.Get(R"(/seg(\d+)\.ts)", handler);
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    // Bound and listening already: connections wait in the backlog.
    base = "http://127.0.0.1:" + std::to_string(port) + "/";
    Queue<job> jobs(ids.size() + 1);
    for (uint64_t id : ids) {
      std::string iv = SequenceIv(id);
      jobs.Push(job{id, base + "seg" + std::to_string(id) + ".ts", keyBuf,
                    std::make_shared<const std::vector<uint8_t>>(iv.begin(), iv.end()),
                    false, std::nullopt});
    }
    jobs.Close();
    EXPECT_FALSE(dlWorker(1, jobs, options, {}));
    server.stop();
    serving.join();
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
    EXPECT_EQ(ReadFile(options.dir.Path(TempKind::kSegment, id)), SegmentBytes(id, 40000)) << id;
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
                      ".tmp: No such file or directory");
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

  Queue<job> jobs(4);
  jobs.Push(job{5, dir_.Join("clear.ts"), nullptr, nullptr, false, std::nullopt});
  jobs.Push(job{9, dir_.Join("enc.ts"), keyBuf, ivBuf, false, std::nullopt});
  jobs.Close();
  EXPECT_FALSE(dlWorker(3, jobs, options, {}));

  EXPECT_EQ(ReadFile(dir_.Join("5.tmp")), SegmentBytes(1, 1000));
  EXPECT_EQ(ReadFile(dir_.Join("9.tmp")), SegmentBytes(2, 4096));
  EXPECT_EQ(OutLines(), (std::vector<std::string>{
                            "worker [3] downloading seg 5",
                            "worker [3] downloading seg 9 (decrypting, iv "
                            "00000000000000000000000000000009)"}));
  EXPECT_TRUE(ErrLines().empty());
}


// The number of attempts is -retry + 1, whatever went wrong; a canceled
// attempt is never retried; the next attempt follows at once.
TEST(RetryPolicyTest, Attempts) {
  static const struct {
    FailureKind kind;
    int64_t retry, maxRetry;
    bool again;
  } cases[] = {
      {FailureKind::kNetwork, 0, 3, true},     {FailureKind::kNetwork, 2, 3, true},
      {FailureKind::kNetwork, 3, 3, false},    {FailureKind::kHttpStatus, 0, 0, false},
      {FailureKind::kLocalFile, 0, 1, true},   {FailureKind::kStore, 1, 1, false},
      {FailureKind::kDecryption, 0, 5, true},  {FailureKind::kCanceled, 0, 5, false},
      {FailureKind::kNetwork, 0, -1, false},
  };
  for (const auto& c : cases) {
    RetryDecision d = RetryPolicy(AttemptFailure{c.kind, Error::New("x")}, c.retry, c.maxRetry);
    EXPECT_EQ(d.again, c.again) << static_cast<int>(c.kind) << " " << c.retry << "/" << c.maxRetry;
    EXPECT_EQ(d.wait, std::chrono::milliseconds(0));
  }
}

// A job that fails every attempt comes back as an error that carries the
// line the run ends with; the worker itself logs only the attempts, and
// drops the jobs after it without touching them.
TEST_F(WorkerTest, FailedJobComesBackAndTheRestIsDropped) {
  WriteFile(dir_.Join("good.ts"), "good");
  const std::string missing = dir_.Join("missing.ts");
  for (int64_t retry : {2, 0, -1}) {
    SCOPED_TRACE(retry);
    ResetLogs();
    WorkDir dir(dir_.path());
    const WorkerOptions options{dir, retry, ClientOptions(), std::nullopt};
    Queue<job> jobs(4);
    jobs.Push(LocalJob(4, missing));
    jobs.Push(LocalJob(5, dir_.Join("good.ts")));
    jobs.Close();
    Error err = dlWorker(2, jobs, options, {});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrSegmentFailed));
    EXPECT_EQ(err.message(), "seg 4 failed after " + std::to_string(retry) + " retries");
    EXPECT_FALSE(FileExists(dir_.Join("5.tmp")));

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

// Once the run is stopping, a worker abandons its attempt at once, says
// nothing about it, and neither retries nor starts another job.
TEST_F(WorkerTest, StopAbandonsTheAttemptSilently) {
  // A server that answers the first segment only after the stop came.
  std::atomic<bool> stopped{false};
  httplib::Server server;
  server.Get("/slow.ts", [&](const httplib::Request&, httplib::Response& res) {
    while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = 500;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  WriteFile(dir_.Join("next.ts"), "next");

  std::stop_source stop;
  WorkDir dir(dir_.path());
  WorkerOptions options{dir, 5, ClientOptions(), std::nullopt};
  options.client.stop = stop.get_token();
  Queue<job> jobs(4);
  job slow = LocalJob(1, "http://127.0.0.1:" + std::to_string(port) + "/slow.ts");
  jobs.Push(slow);
  jobs.Push(LocalJob(2, dir_.Join("next.ts")));
  jobs.Close();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
    stopped = true;
  });
  EXPECT_FALSE(dlWorker(1, jobs, options, stop.get_token()));
  stopper.join();
  server.stop();
  serving.join();

  EXPECT_EQ(OutLines(), std::vector<std::string>{"worker [1] downloading seg 1"});
  EXPECT_TRUE(ErrLines().empty());
  EXPECT_FALSE(FileExists(dir_.Join("2.tmp")));
}

}  // namespace
}  // namespace hlsfetch
