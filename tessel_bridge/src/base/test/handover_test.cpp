// The hand-over between producers on any thread and one asynchronous consumer.
#include "base/handover.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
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

// Until `parked()` says a coroutine waits in the queue, at most 10 s. A test that
// slept instead would, on a loaded machine, go on before the coroutine got there
// and try the path where nothing waits.
template <class Condition>
bool parked_soon(Condition parked) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!parked()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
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
  ASSERT_TRUE(parked_soon([this] { return queue_.consumer_waiting(); }));  // before anything was pushed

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
  ASSERT_TRUE(parked_soon([this] { return queue_.producer_waiting(); }));  // full: the producer waits
  EXPECT_FALSE(ready(pushed, 0ms));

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
  ASSERT_TRUE(parked_soon([this] { return queue_.consumer_waiting(); }));
  queue_.close();
  ASSERT_TRUE(ready(taken));
  EXPECT_EQ(taken.get().first, std::nullopt);

  Handover<int> full(1);
  ASSERT_EQ(full.try_push(1), Offer::Taken);
  auto pushed = asio::co_spawn(producer_.context, full.push(2), asio::use_future);
  ASSERT_TRUE(parked_soon([&full] { return full.producer_waiting(); }));
  full.close();
  ASSERT_TRUE(ready(pushed));
  EXPECT_FALSE(pushed.get());
}

TEST_F(HandoverTest, OnceTheConsumerIsGoneEveryItemIsRefused) {
  for (int id = 1; id <= 5; ++id) ASSERT_EQ(queue_.try_push(id), Offer::Taken);
  auto pushed = start_push(6);
  ASSERT_TRUE(parked_soon([this] { return queue_.producer_waiting(); }));
  queue_.close_consumer();
  ASSERT_TRUE(ready(pushed));
  EXPECT_FALSE(pushed.get().first);
  EXPECT_EQ(queue_.try_push(7), Offer::Closed);
}

// The hub link's reader waits for room with push while control frames arrive with
// push_over_capacity: an item admitted over capacity takes the room a take makes,
// and the waiting producer moves in at the next one, after it.
TEST_F(HandoverTest, AWaitingPushGoesInAfterAnItemAdmittedOverCapacity) {
  for (int id = 1; id <= 5; ++id) ASSERT_EQ(queue_.try_push(id), Offer::Taken);
  auto pushed = start_push(6);
  ASSERT_TRUE(parked_soon([this] { return queue_.producer_waiting(); }));
  std::thread control([this] { EXPECT_TRUE(queue_.push_over_capacity(100)); });
  control.join();

  EXPECT_EQ(take_now(), 1);
  EXPECT_TRUE(queue_.producer_waiting());  // the room went to the item over capacity
  EXPECT_EQ(take_now(), 2);
  ASSERT_TRUE(ready(pushed));
  EXPECT_TRUE(pushed.get().first);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) order.push_back(take_now().value_or(-1));
  EXPECT_EQ(order, (std::vector{3, 4, 5, 100, 6}));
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

// A waiting producer and one that goes over capacity, at once, as the hub link's
// reader and its control frames: nothing lost or doubled, each producer's items in
// its own order, and the waiting producer is never left parked.
TEST_F(HandoverTest, WaitingAndOverCapacityProducersTogether) {
  constexpr int kEach = 20000;
  constexpr int kControl = 1'000'000;  // the second producer's items: kControl + i
  auto consumed = asio::co_spawn(
      consumer_.context,
      [this]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        while (auto item = co_await queue_.take()) seen.push_back(*item);
        co_return seen;
      },
      asio::use_future);
  auto waiting = asio::co_spawn(
      producer_.context,
      [this]() -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await queue_.push(i));
      },
      asio::use_future);
  std::thread over_capacity([this] {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(queue_.push_over_capacity(kControl + i));
  });
  over_capacity.join();
  ASSERT_TRUE(ready(waiting, 30s));
  queue_.close();
  ASSERT_TRUE(ready(consumed, 30s));

  std::vector<int> reads;
  std::vector<int> controls;
  for (int item : consumed.get()) (item >= kControl ? controls : reads).push_back(item);
  ASSERT_EQ(static_cast<int>(reads.size()), kEach);
  ASSERT_EQ(static_cast<int>(controls.size()), kEach);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ASSERT_EQ(reads[i], static_cast<int>(i));
    ASSERT_EQ(controls[i], kControl + static_cast<int>(i));
  }
}

}  // namespace
}  // namespace tessel
