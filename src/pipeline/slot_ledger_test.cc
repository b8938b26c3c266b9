#include "pipeline/slot_ledger.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/queue.h"

namespace hlsfetch {
namespace {

// Steps of the loop and the workers on a ledger of two slots, with what
// the loop may begin after each.
TEST(SlotLedgerTest, TheLoopBeginsOnlyWhatTheSlotsLeave) {
  enum class Step { kLoopTook, kLoopDone, kHandOn, kTookHanded, kTookHandedHolding, kTookDirect,
                    kIdle };
  static const struct {
    const char* what;
    Step step;
    size_t free;
    size_t taken;
  } steps[] = {
      {"the loop begins a transfer", Step::kLoopTook, 1, 1},
      {"and another", Step::kLoopTook, 0, 2},
      {"one goes to the workers: its slot stays taken", Step::kHandOn, 0, 2},
      {"a worker takes it and keeps its connection", Step::kTookHanded, 0, 2},
      {"the loop's other transfer ends", Step::kLoopDone, 1, 1},
      {"the worker takes a job of its own on the same connection", Step::kTookHandedHolding, 1, 1},
      {"a second worker connects for a job given it directly", Step::kTookDirect, 0, 2},
      {"the loop begins one anyway (it looked before)", Step::kLoopTook, 0, 3},
      {"that worker closes its connection: still full", Step::kIdle, 0, 2},
      {"the loop's transfer ends", Step::kLoopDone, 1, 1},
      {"the first worker closes its connection", Step::kIdle, 2, 0},
  };
  SlotLedger ledger(2);
  for (const auto& s : steps) {
    switch (s.step) {
      case Step::kLoopTook: ledger.LoopTook(); break;
      case Step::kLoopDone: ledger.LoopDone(); break;
      case Step::kHandOn: ledger.HandOn(); break;
      case Step::kTookHanded: ledger.WorkerTook(true, true); break;
      case Step::kTookHandedHolding: ledger.WorkerTook(false, false); break;
      case Step::kTookDirect: ledger.WorkerTook(false, true); break;
      case Step::kIdle: ledger.WorkerIdle(); break;
    }
    EXPECT_EQ(ledger.FreeForLoop(), s.free) << s.what;
    EXPECT_EQ(ledger.taken(), s.taken) << s.what;
  }
  EXPECT_EQ(ledger.LoopTransfers(), 0u);
  // Fewer workers than asked for: fewer slots.
  ledger.SetSlots(1);
  EXPECT_EQ(ledger.FreeForLoop(), 1u);
}

// The loop hands every job on to workers that keep their connections and
// now and then close them: at no moment, seen from either side, do the
// loop's transfers, the jobs handed on and the open connections together
// take more than the slots. A job between the loop and a worker is always
// counted once, never twice and never not at all.
TEST(SlotLedgerTest, NeverMoreThanTheSlotsAtOnce) {
  constexpr size_t kSlots = 3;
  constexpr int kJobs = 5000;
  SlotLedger ledger(kSlots);
  Queue<int> handed(kJobs);
  std::atomic<size_t> most{0};
  auto note = [&] {
    const size_t now = ledger.taken();
    size_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  };
  std::vector<std::jthread> workers;
  for (size_t w = 0; w < kSlots; ++w) {
    workers.emplace_back([&, w] {
      bool holds = false;
      int taken = 0;
      for (;;) {
        bool closed = false;
        std::optional<int> j = handed.PopFor(std::chrono::milliseconds(1), closed);
        // An idle worker closes its connection, as beside a loop; some
        // let it go between jobs as well.
        if (holds && (!j || ++taken % static_cast<int>(w + 2) == 0)) {
          ledger.WorkerIdle();
          holds = false;
        }
        if (closed) break;
        if (!j) continue;
        ledger.WorkerTook(true, !holds);
        holds = true;
        note();
      }
    });
  }
  for (int begun = 0; begun < kJobs;) {
    if (ledger.FreeForLoop() == 0) {
      std::this_thread::yield();
      continue;
    }
    ledger.LoopTook();
    note();
    ++begun;
    // Every other transfer ends in the loop, the rest go to the workers.
    if (begun % 2 == 0) {
      ledger.LoopDone();
    } else {
      ledger.HandOn();
      handed.Push(begun);
    }
  }
  handed.Close();
  workers.clear();
  EXPECT_LE(most.load(), kSlots);
  EXPECT_EQ(ledger.taken(), 0u);
  EXPECT_EQ(ledger.FreeForLoop(), kSlots);
}

// A failure for good is heard on the loop's side; closing idle connections
// is a separate switch.
TEST(SlotLedgerTest, FailureForGoodReachesTheLoop) {
  SlotLedger ledger(2);
  EXPECT_FALSE(ledger.failedForGood());
  EXPECT_FALSE(ledger.closeIdle());
  std::jthread worker([&] { ledger.FailedForGood(); });
  worker.join();
  EXPECT_TRUE(ledger.failedForGood());
  EXPECT_FALSE(ledger.closeIdle());
  ledger.SetCloseIdle(true);
  EXPECT_TRUE(ledger.closeIdle());
}

}  // namespace
}  // namespace hlsfetch
