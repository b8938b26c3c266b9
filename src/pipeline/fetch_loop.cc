#include "pipeline/fetch_loop.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/progress.h"
#include "base/thread.h"
#include "base/url.h"
#include "base/utils.h"
#include "net/client.h"
#include "net/head.h"
#include "net/redirect.h"
#include "net/transfer.h"

namespace hlsfetch {

namespace {

// How long the loop waits on the network at most before it looks at its
// transfers' stall limits again.
constexpr std::chrono::milliseconds kLoopTick{100};
// How long the loop waits before it looks again for a slot the workers
// have let go.
constexpr std::chrono::milliseconds kLoopLook{2};
// A slot's buffer for gathering a body into large writes, should it go to
// its temporary file.
constexpr size_t kLoopGather = size_t{64} << 10;
// What curl reads at once for the loop's small bodies (its own default).
constexpr size_t kLoopReceiveBuffer = size_t{16} << 10;
// Results sent at once, and the longest one waits for others to go with
// it: far less than the coordinator's queue of jobs ahead, far less than a
// player would notice.
constexpr size_t kResultBatch = 16;
constexpr std::chrono::milliseconds kResultWait{2};

}  // namespace

// The loop's thread: its transfers, each with the job it works on.
class LoopPool::Loop {
 public:
  Loop(LoopPool& pool, size_t n, std::stop_token stop);
  void Run();
  void Wake() { group_.Wake(); }

 private:
  struct Slot {
    std::unique_ptr<Transfer> transfer;
    std::optional<job> j;
    std::unique_ptr<AttemptSink> out;
    std::optional<CountingSink> counted;
    std::unique_ptr<uint8_t[]> gather;
    bool delivering = false;
    // The request's chain: where it began, the URL asked for now (`shown`
    // as errors name it) and its number; the redirect being followed,
    // while its body is dropped.
    Url first;
    Url url;
    std::string shown;
    int request = 1;
    std::optional<Hop> next;
  };
  // Sends the results gathered so far: all of them when `now`, else once
  // there are enough of them, or the oldest has waited long enough, or one
  // is a failure. Returns how long the loop may wait before it must look
  // again.
  std::chrono::milliseconds sendResults(bool now);
  // Takes the job into `slot` and sends its request; a job that is not
  // to be tried gets its result at once.
  void begin(size_t slot, job j);
  // Sends the slot's next request; a failure to send hands the job on.
  void send(Slot& s, const TransferRequest& request);
  // Looks at what the network brought the slot's transfer.
  void advance(size_t slot);
  // Ends the slot's job: its result goes to the coordinator.
  void finish(Slot& s, Event ev);
  // The slot's job ends as canceled: the run is stopping.
  void cancel(Slot& s) { finish(s, Event{Event::Kind::kFailed, {}, {}, ErrCanceled, {}}); }
  // Hands the slot's job to the workers, with its first attempt's result
  // when it counts as one.
  void handOver(Slot& s, std::optional<Error> tried);
  // The same for a request that failed with `err` (a Get's error), as a
  // worker's attempt words it.
  void requestFailed(Slot& s, const Error& err) {
    handOver(s, RequestFailedError(*s.j, Error::OfKind(ErrorKind::kNetwork, err)));
  }
  // Empties the slot; release() also gives its place in the ledger back.
  void clear(Slot& s);
  void release(Slot& s) {
    clear(s);
    ledger_.LoopDone();
  }
  // A free slot; there is one while the ledger leaves the loop room.
  size_t freeSlot() const;
  // The transfers under way.
  size_t active() const { return ledger_.LoopTransfers(); }

  LoopPool& pool_;
  SlotLedger& ledger_;
  std::stop_token stop_;
  // Results not yet sent, and since when the oldest waits: a few go to the
  // coordinator at once, for one wake-up of it (and of the loop, by the
  // jobs it hands out then) instead of one each.
  std::vector<Event> results_;
  std::chrono::steady_clock::time_point heldSince_;
  bool urgent_ = false;
  Client client_;  // the requests' fields, credentials and proxies
  TransferGroup group_;
  std::vector<Slot> slots_;
};

LoopPool::Loop::Loop(LoopPool& pool, size_t n, std::stop_token stop)
    : pool_(pool),
      ledger_(*pool.ledger_),
      stop_(stop),
      client_(pool.options_.client),
      group_(stop) {
  slots_.resize(n);
  TransferOptions options = client_.transferOptions();
  options.receiveBuffer = kLoopReceiveBuffer;
  for (Slot& s : slots_) s.transfer = std::make_unique<Transfer>(options, group_);
}

void LoopPool::Loop::Run() {
  bool closed = false;
  while (!closed || active() > 0) {
    // Free slots take the jobs that wait; with nothing under way, the loop
    // sleeps until a job comes.
    while (!closed && ledger_.FreeForLoop() > 0) {
      std::optional<job> j;
      if (active() == 0) {
        // The results go out before the loop may sleep for a job.
        sendResults(true);
        j = pool_.jobs_.Pop();
        closed = !j;
      } else {
        j = pool_.jobs_.TryPop(closed);
      }
      if (!j) break;
      begin(freeSlot(), std::move(*j));
    }
    if (active() == 0) {
      sendResults(true);
      // Every slot is the workers' for now (their connections are still
      // open, or they work on jobs handed on): until they let go.
      if (!closed && ledger_.FreeForLoop() == 0) {
        closed = pool_.jobs_.Drained();
        if (!closed) std::this_thread::sleep_for(kLoopLook);
      }
      continue;
    }
    // A job submitted while the loop waits on the network wakes it only
    // when a slot is free for it.
    const bool room = !closed && ledger_.FreeForLoop() > 0;
    if (room) {
      pool_.idle_.store(true);
      // A job pushed before the flag was up woke nobody: it is taken now.
      if (std::optional<job> j = pool_.jobs_.TryPop(closed)) {
        begin(freeSlot(), std::move(*j));
        if (active() == 0) continue;
      }
    }
    Error err = group_.Run(std::min(kLoopTick, sendResults(false)));
    if (room) pool_.idle_.store(false);
    if (err) {
      // The multi handle itself failed: what is under way goes to the
      // workers as it is, untried.
      logErr.Output("fetch loop: " + err.message());
      for (Slot& s : slots_) {
        if (s.j) handOver(s, std::nullopt);
      }
      continue;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].j) advance(i);
    }
  }
  sendResults(true);
}

std::chrono::milliseconds LoopPool::Loop::sendResults(bool now) {
  if (results_.empty()) return kLoopTick;
  const auto waited = std::chrono::steady_clock::now() - heldSince_;
  if (now || urgent_ || results_.size() >= kResultBatch || waited >= kResultWait) {
    pool_.events_.SendAll(results_);
    urgent_ = false;
    return kLoopTick;
  }
  return std::chrono::ceil<std::chrono::milliseconds>(kResultWait - waited);
}

void LoopPool::Loop::begin(size_t slot, job j) {
  Slot& s = slots_[slot];
  s.j = std::move(j);
  ledger_.LoopTook();
  const WorkerOptions& options = pool_.options_;
  // After a failure for good the run is over: no further job is tried
  // (the coordinator's stop follows).
  if (stop_.stop_requested() || ledger_.failedForGood()) return cancel(s);
  if (options.finish.stop_requested()) return finish(s, Event{Event::Kind::kDropped, {}, {}, {}, {}});
  if (!options.quiet) logger.Output(DownloadingLine(static_cast<int>(slot) + 1, *s.j));
  auto first = client_.ChainStart(s.j->url);
  if (!first) return requestFailed(s, first.error());
  s.first = std::move(*first);
  s.url = s.first;
  s.shown = s.j->url;
  s.request = 1;
  auto request = client_.HopRequest(s.first, s.url, s.shown, "");
  if (!request) return requestFailed(s, request.error());
  send(s, *request);
}

void LoopPool::Loop::send(Slot& s, const TransferRequest& request) {
  if (Error err = s.transfer->Begin(request)) {
    if (err.Is(ErrCanceled)) return cancel(s);
    requestFailed(s, RequestError(s.shown, err));
  }
}

size_t LoopPool::Loop::freeSlot() const {
  size_t i = 0;
  while (slots_[i].j) ++i;
  return i;
}

void LoopPool::Loop::advance(size_t slot) {
  Slot& s = slots_[slot];
  Transfer& t = *s.transfer;
  if (stop_.stop_requested()) {
    t.Close();
    return cancel(s);
  }
  // Whether the transfer is over, a stall included.
  auto over = [&t] {
    t.CheckStall();
    return t.finished();
  };
  if (s.next) {
    // A redirect's body is being dropped; then its hop goes out, on the
    // same connection when the body was short.
    if (!over()) return;
    Hop hop = std::move(*s.next);
    s.next.reset();
    auto request = client_.HopRequest(s.first, hop.url, hop.shown, hop.referer);
    s.url = std::move(hop.url);
    s.shown = std::move(hop.shown);
    ++s.request;
    if (!request) return requestFailed(s, request.error());
    return send(s, *request);
  }
  if (!s.delivering && t.headDone()) {
    const long status = t.head().status();
    auto hop = FollowRedirect(s.url, s.shown, status, FieldValue(t.head().fields(), "Location"),
                              s.request);
    if (!hop) {
      t.Close();
      return requestFailed(s, hop.error());
    }
    if (*hop) {
      s.next = std::move(**hop);
      t.Discard(kMaxRedirectDrain);
      return;
    }
    if (status != 200) {
      t.Close();
      return handOver(s, BadStatusError(*s.j, status, FieldValue(t.head().fields(), "Retry-After")));
    }
    if (!s.gather) s.gather = std::make_unique_for_overwrite<uint8_t[]>(kLoopGather);
    s.out = std::make_unique<AttemptSink>(pool_.options_, *s.j, std::nullopt,
                                          std::span<uint8_t>(s.gather.get(), kLoopGather));
    Sink* sink = &s.out->sink();
    if (progress.active()) sink = &s.counted.emplace(*sink);
    s.delivering = true;
    // An error of these first bytes ends the transfer: it is seen below.
    static_cast<void>(t.Deliver(*sink));
  }
  if (!over()) return;
  if (!s.delivering) {
    if (stop_.stop_requested()) return cancel(s);
    return requestFailed(s, RequestError(s.shown, t.ended()));
  }
  auto stored = s.out->Finish(t.ended(), true, stop_);
  s.counted.reset();
  s.out.reset();
  if (stored) {
    Event ev{Event::Kind::kStored, {}, std::move(*stored), {}, {}};
    return finish(s, std::move(ev));
  }
  if (stored.error().Is(ErrCanceled)) return cancel(s);
  handOver(s, stored.error());
}

void LoopPool::Loop::finish(Slot& s, Event ev) {
  ev.j = std::move(*s.j);
  release(s);
  if (results_.empty()) heldSince_ = std::chrono::steady_clock::now();
  // A failure may end the run: the coordinator hears of it at once.
  if (ev.kind != Event::Kind::kStored) urgent_ = true;
  results_.push_back(std::move(ev));
}

void LoopPool::Loop::handOver(Slot& s, std::optional<Error> tried) {
  job j = std::move(*s.j);
  clear(s);
  // Its slot stays taken until a worker has the job.
  ledger_.HandOn();
  pool_.threads_->TakeOver(std::move(j), std::move(tried));
}

void LoopPool::Loop::clear(Slot& s) {
  s.counted.reset();
  s.out.reset();
  s.j.reset();
  s.next.reset();
  s.delivering = false;
}

// LoopPool

LoopPool::LoopPool(Token, int64_t n, const WorkerOptions& options, Events& events, bool always)
    : options_(options), events_(events), jobs_(ThreadPool::CapacityFor(n)), small_(always) {
  ledger_ = std::make_unique<SlotLedger>(static_cast<size_t>(std::max<int64_t>(n, 1)));
  options_.slots = ledger_.get();
  ledger_->SetCloseIdle(always);
}

void LoopPool::Observe(uint64_t averageBytes) {
  const bool was = small_;
  small_ = averageBytes <= kLoopSegmentBytes;
  ledger_->SetCloseIdle(small_ && loop_ != nullptr);
  if (small_ && !was && threads_) threads_->Nudge();
}

std::expected<std::unique_ptr<LoopPool>, Error> LoopPool::Start(int64_t n,
                                                               const WorkerOptions& options,
                                                               Events& events,
                                                               std::stop_token stop,
                                                               bool always) {
  auto pool = std::make_unique<LoopPool>(Token{}, n, options, events, always);
  auto threads = ThreadPool::Start(n, pool->options_, events, stop);
  if (!threads) return std::unexpected(threads.error());
  pool->threads_ = std::move(*threads);
  // One slot for each worker the system gave.
  pool->ledger_->SetSlots(pool->threads_->workers());
  pool->loop_ = std::make_unique<Loop>(*pool, pool->threads_->workers(), stop);
  if (auto loop = StartThread("fetch loop", [p = pool.get()] { p->loop_->Run(); })) {
    pool->thread_ = std::move(*loop);
  } else {
    // No thread for the loop: the workers take every job.
    pool->loop_.reset();
    pool->ledger_->SetCloseIdle(false);
  }
  return pool;
}

LoopPool::~LoopPool() {
  jobs_.Close();
  if (thread_.joinable()) thread_.join();
  loop_.reset();
  threads_.reset();  // closes their queue and joins them
}

bool LoopPool::loopable(const job& j) const {
  return small_ && loop_ && !j.range && options_.retry >= 0 && utils::IsValidUrl(j.url);
}

void LoopPool::Submit(job j) {
  if (!loopable(j)) return threads_->Submit(std::move(j));
  jobs_.Push(std::move(j));
  if (idle_.exchange(false)) loop_->Wake();
}

void LoopPool::Close() {
  jobs_.Close();
  if (loop_) loop_->Wake();
  // The workers' queue stays open until the loop has handed on its last
  // job: the destructor closes it.
}

}  // namespace hlsfetch
