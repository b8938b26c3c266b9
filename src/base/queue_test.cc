#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace hlsfetch {
namespace {

TEST(QueueTest, FifoAndDrainAfterClose) {
  Queue<int> q(4);
  for (int i : {3, 1, 2}) q.Push(i);
  EXPECT_EQ(3, q.Pop());
  q.Push(9);
  q.Close();
  // What was queued before Close is still handed out, in order; then the end
  // is reported every time it is asked for.
  EXPECT_EQ(1, q.Pop());
  EXPECT_EQ(2, q.Pop());
  EXPECT_EQ(9, q.Pop());
  EXPECT_EQ(std::nullopt, q.Pop());
  EXPECT_EQ(std::nullopt, q.Pop());
}

TEST(QueueTest, MoveOnlyItemsAndZeroCapacity) {
  Queue<std::unique_ptr<int>> q(0);
  EXPECT_EQ(1u, q.capacity());
  q.Push(std::make_unique<int>(7));
  auto item = q.Pop();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(7, **item);
}

// A producer facing a full queue must wait for a Pop. The pause below only
// gives a broken Push the chance to run ahead; the test cannot fail because
// the machine is slow.
TEST(QueueTest, PushWaitsWhileFull) {
  Queue<int> q(2);
  q.Push(1);
  q.Push(2);
  std::atomic<bool> pushed{false};
  std::latch started(1);
  std::jthread producer([&] {
    started.count_down();
    q.Push(3);
    pushed = true;
  });
  started.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed) << "Push returned while the queue was full";
  EXPECT_EQ(1, q.Pop());
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(2, q.Pop());
  EXPECT_EQ(3, q.Pop());
}

TEST(QueueTest, CloseWakesWaitingConsumers) {
  Queue<int> q(2);
  std::vector<std::optional<int>> got(3, 0);
  std::latch started(3);
  {
    std::vector<std::jthread> consumers;
    for (int i = 0; i < 3; ++i) {
      consumers.emplace_back([&, i] {
        started.count_down();
        got[i] = q.Pop();
      });
    }
    started.wait();
    q.Close();
  }  // joins: a consumer left asleep would hang here
  for (const auto& g : got) EXPECT_EQ(std::nullopt, g);
}

// Many producers and consumers: every item arrives exactly once, and items
// of one producer reach any one consumer in the order they were pushed.
// Each consumer keeps its own list, so the queue is the only shared state
// (which is what ThreadSanitizer gets to check).
TEST(QueueTest, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  Queue<int> q(3);
  std::vector<std::vector<int>> got(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&q, &mine = got[c]] {
        while (auto item = q.Pop()) mine.push_back(*item);
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
          for (int i = 0; i < kPerProducer; ++i) q.Push(p * kPerProducer + i);
        });
      }
    }  // all pushed
    q.Close();
  }  // all drained

  std::vector<int> seen(kProducers * kPerProducer, 0);
  for (const auto& mine : got) {
    std::vector<int> last(kProducers, -1);
    for (int item : mine) {
      ASSERT_GE(item, 0);
      ASSERT_LT(item, kProducers * kPerProducer);
      ++seen[item];
      int p = item / kPerProducer;
      EXPECT_LT(last[p], item) << "out of order";
      last[p] = item;
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(1, seen[i]) << "item " << i;
  }
}

}  // namespace
}  // namespace hlsfetch
