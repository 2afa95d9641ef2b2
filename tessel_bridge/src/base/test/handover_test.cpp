// The hand-over between producers on any thread and one asynchronous consumer.
#include "base/handover.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace tessel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by a thread of its own, like a worker.
struct Executor {
  Executor() : thread([this] { context.run(); }) {}
  ~Executor() {
    guard.reset();
    context.stop();
    thread.join();
  }
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
  std::thread thread;
};

template <class T>
bool ready(const std::future<T>& future, std::chrono::milliseconds wait = 10s) {
  return future.wait_for(wait) == std::future_status::ready;
}

class HandoverTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kCapacity = 5;

  // Starts one take; the future holds the item and the thread it resumed on.
  std::future<std::pair<std::optional<int>, std::thread::id>> start_take() {
    return asio::co_spawn(
        consumer_.context,
        [this]() -> asio::awaitable<std::pair<std::optional<int>, std::thread::id>> {
          auto item = co_await queue_.take();
          co_return std::pair{item, std::this_thread::get_id()};
        },
        asio::use_future);
  }

  std::optional<int> take_now() {
    auto taken = start_take();
    if (!ready(taken)) {
      ADD_FAILURE() << "take did not complete";
      return std::nullopt;
    }
    return taken.get().first;
  }

  // Starts one waiting push on the producer's executor; the future holds its
  // outcome and the thread it resumed on.
  std::future<std::pair<bool, std::thread::id>> start_push(int item) {
    return asio::co_spawn(
        producer_.context,
        [this, item]() -> asio::awaitable<std::pair<bool, std::thread::id>> {
          const bool taken = co_await queue_.push(item);
          co_return std::pair{taken, std::this_thread::get_id()};
        },
        asio::use_future);
  }

  Handover<int> queue_{kCapacity};
  Executor consumer_;
  Executor producer_;
};

using Offer = Handover<int>::Offer;

TEST_F(HandoverTest, FullQueueDropsTheNewestAndAcceptsAgainAfterATake) {
  std::vector<Offer> offers;
  for (int id = 1; id <= 6; ++id) offers.push_back(queue_.try_push(id));
  EXPECT_EQ(offers, (std::vector{Offer::Taken, Offer::Taken, Offer::Taken, Offer::Taken, Offer::Taken, Offer::Full}));

  ASSERT_EQ(take_now(), 1);
  EXPECT_EQ(queue_.try_push(7), Offer::Taken);
  EXPECT_EQ(queue_.try_push(8), Offer::Full);

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) order.push_back(take_now().value_or(-1));
  EXPECT_EQ(order, (std::vector{2, 3, 4, 5, 7}));
}

TEST_F(HandoverTest, ATakeThatWaitsBeforeTheFirstItemResumesOnItsOwnExecutor) {
  auto taken = start_take();
  EXPECT_FALSE(ready(taken, 50ms));  // parked before anything was pushed

  std::thread producer([this] { EXPECT_EQ(queue_.try_push(42), Offer::Taken); });
  producer.join();

  ASSERT_TRUE(ready(taken));
  auto [item, thread] = taken.get();
  EXPECT_EQ(item, 42);
  EXPECT_EQ(thread, consumer_.thread.get_id());
}

TEST_F(HandoverTest, AWaitingPushResumesOnItsOwnExecutorOnceATakeMakesRoom) {
  for (int id = 1; id <= 5; ++id) ASSERT_EQ(queue_.try_push(id), Offer::Taken);
  auto pushed = start_push(6);
  EXPECT_FALSE(ready(pushed, 50ms));  // full: the producer waits

  EXPECT_EQ(take_now(), 1);
  ASSERT_TRUE(ready(pushed));
  auto [taken, thread] = pushed.get();
  EXPECT_TRUE(taken);
  EXPECT_EQ(thread, producer_.thread.get_id());
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) order.push_back(take_now().value_or(-1));
  EXPECT_EQ(order, (std::vector{2, 3, 4, 5, 6}));
}

TEST_F(HandoverTest, OverCapacityItemsAreNeverRefusedWhileOpen) {
  for (int id = 1; id <= 5; ++id) ASSERT_EQ(queue_.try_push(id), Offer::Taken);
  EXPECT_TRUE(queue_.push_over_capacity(6));
  EXPECT_EQ(queue_.try_push(7), Offer::Full);
  for (int id = 1; id <= 6; ++id) EXPECT_EQ(take_now(), id);
}

TEST_F(HandoverTest, TheStreamEndsOnlyOnceClosedAndDrained) {
  ASSERT_EQ(queue_.try_push(1), Offer::Taken);
  queue_.close();
  EXPECT_EQ(queue_.try_push(2), Offer::Closed);
  EXPECT_FALSE(queue_.push_over_capacity(3));
  EXPECT_EQ(take_now(), 1);
  EXPECT_EQ(take_now(), std::nullopt);
  EXPECT_EQ(take_now(), std::nullopt);  // and at once every time after
}

TEST_F(HandoverTest, ClosingEndsAWaitingTakeAndReleasesAWaitingPush) {
  auto taken = start_take();
  EXPECT_FALSE(ready(taken, 50ms));
  queue_.close();
  ASSERT_TRUE(ready(taken));
  EXPECT_EQ(taken.get().first, std::nullopt);

  Handover<int> full(1);
  ASSERT_EQ(full.try_push(1), Offer::Taken);
  auto pushed = asio::co_spawn(producer_.context, full.push(2), asio::use_future);
  EXPECT_FALSE(ready(pushed, 50ms));
  full.close();
  ASSERT_TRUE(ready(pushed));
  EXPECT_FALSE(pushed.get());
}

TEST_F(HandoverTest, OnceTheConsumerIsGoneEveryItemIsRefused) {
  for (int id = 1; id <= 5; ++id) ASSERT_EQ(queue_.try_push(id), Offer::Taken);
  auto pushed = start_push(6);
  EXPECT_FALSE(ready(pushed, 50ms));
  queue_.close_consumer();
  ASSERT_TRUE(ready(pushed));
  EXPECT_FALSE(pushed.get().first);
  EXPECT_EQ(queue_.try_push(7), Offer::Closed);
}

// Producers and the consumer hammering concurrently: nothing is duplicated or
// reordered; a dropping producer loses only what it was told it lost, and a
// waiting producer loses nothing.
TEST_F(HandoverTest, ConcurrentProducersNeverReorderOrDuplicate) {
  constexpr int kItems = 20000;
  auto consume = [this] {
    return asio::co_spawn(
        consumer_.context,
        [this]() -> asio::awaitable<std::vector<int>> {
          std::vector<int> seen;
          while (auto item = co_await queue_.take()) seen.push_back(*item);
          co_return seen;
        },
        asio::use_future);
  };
  auto check_order = [](const std::vector<int>& seen) {
    for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "at " << i;
  };

  {
    auto consumed = consume();
    std::atomic<int> accepted{0};
    std::thread dropping([&] {
      for (int i = 0; i < kItems; ++i) accepted += queue_.try_push(i) == Offer::Taken;
      queue_.close();
    });
    dropping.join();
    ASSERT_TRUE(ready(consumed, 30s));
    const auto seen = consumed.get();
    EXPECT_EQ(static_cast<int>(seen.size()), accepted.load());
    check_order(seen);
  }

  Handover<int> waiting_queue(kCapacity);
  auto consumed = asio::co_spawn(
      consumer_.context,
      [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        while (auto item = co_await waiting_queue.take()) seen.push_back(*item);
        co_return seen;
      },
      asio::use_future);
  auto produced = asio::co_spawn(
      producer_.context,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await waiting_queue.push(i));
        waiting_queue.close();
      },
      asio::use_future);
  ASSERT_TRUE(ready(produced, 30s));
  ASSERT_TRUE(ready(consumed, 30s));
  const auto seen = consumed.get();
  ASSERT_EQ(static_cast<int>(seen.size()), kItems);
  check_order(seen);
}

}  // namespace
}  // namespace tessel
