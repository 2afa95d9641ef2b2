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

// The consumer's loop, as the sending task has it: take what is ready, else wait.
asio::awaitable<std::optional<int>> take(Handover<int>& queue) {
  std::optional<int> item;
  while (!queue.try_take(item)) co_await queue.wait_ready();
  co_return item;
}

class HandoverTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kCapacity = 5;

  // Starts one take; the future holds the item and the thread it resumed on.
  std::future<std::pair<std::optional<int>, std::thread::id>> start_take() {
    return asio::co_spawn(
        consumer_.context,
        [this]() -> asio::awaitable<std::pair<std::optional<int>, std::thread::id>> {
          auto item = co_await take(queue_);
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

  Handover<int> queue_{kCapacity};
  Executor consumer_;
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

TEST_F(HandoverTest, TheStreamEndsOnlyOnceClosedAndDrained) {
  ASSERT_EQ(queue_.try_push(1), Offer::Taken);
  queue_.close();
  EXPECT_EQ(queue_.try_push(2), Offer::Closed);
  EXPECT_EQ(take_now(), 1);
  EXPECT_EQ(take_now(), std::nullopt);
  EXPECT_EQ(take_now(), std::nullopt);  // and at once every time after
}

TEST_F(HandoverTest, ClosingEndsAWaitingTake) {
  auto taken = start_take();
  ASSERT_TRUE(parked_soon([this] { return queue_.consumer_waiting(); }));
  queue_.close();
  ASSERT_TRUE(ready(taken));
  EXPECT_EQ(taken.get().first, std::nullopt);
}

TEST_F(HandoverTest, OnceTheConsumerIsGoneEveryItemIsRefused) {
  for (int id = 1; id <= 5; ++id) ASSERT_EQ(queue_.try_push(id), Offer::Taken);
  queue_.close_consumer();
  EXPECT_EQ(queue_.try_push(7), Offer::Closed);
}

// A producer and the consumer hammering concurrently: nothing is duplicated or
// reordered, and the producer loses only what it was told it lost.
TEST_F(HandoverTest, AConcurrentProducerNeverReordersOrDuplicates) {
  constexpr int kItems = 20000;
  auto consumed = asio::co_spawn(
      consumer_.context,
      [this]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        while (auto item = co_await take(queue_)) seen.push_back(*item);
        co_return seen;
      },
      asio::use_future);
  std::atomic<int> accepted{0};
  std::thread dropping([&] {
    for (int i = 0; i < kItems; ++i) accepted += queue_.try_push(i) == Offer::Taken;
    queue_.close();
  });
  dropping.join();
  ASSERT_TRUE(ready(consumed, 30s));
  const auto seen = consumed.get();
  EXPECT_EQ(static_cast<int>(seen.size()), accepted.load());
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "at " << i;
}

}  // namespace
}  // namespace tessel
