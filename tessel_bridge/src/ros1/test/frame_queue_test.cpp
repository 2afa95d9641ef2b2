// The hand-over between roscpp's callback threads and the sending task.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "ros1/frame_queue.hpp"

namespace tessel::ros1 {
namespace {

namespace asio = boost::asio;

// Only id_f is set; the tests tell frames apart by it alone.
TesselFrame frame_with(std::uint8_t id) {
  TesselFrame frame;
  frame.id_f = id;
  return frame;
}

// The consumer side: an io_context run by a thread of its own, like the workers.
class Consumer : public ::testing::Test {
 protected:
  // Reset the guard so run() may return, and stop the context so a take still parked on the queue
  // cannot keep it running. Then join before the members go away.
  ~Consumer() override {
    guard_.reset();
    context_.stop();
    thread_.join();
  }

  // Starts one take; the future holds the frame and the thread it resumed on.
  std::future<std::pair<std::optional<TesselFrame>, std::thread::id>> start_take() {
    // The coroutine hands take its own executor, which lets a test check which thread the take
    // resumes on. use_future gives the test thread something to wait on.
    return asio::co_spawn(
        context_,
        [this]() -> asio::awaitable<std::pair<std::optional<TesselFrame>, std::thread::id>> {
          auto frame = co_await queue_.take(co_await asio::this_coro::executor);
          co_return std::pair{std::move(frame), std::this_thread::get_id()};
        },
        asio::use_future);
  }

  std::optional<TesselFrame> take_now() {
    auto taken = start_take();
    // Ten seconds bounds a hung take, so the test fails instead of blocking forever.
    if (taken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "take did not complete";
      return std::nullopt;
    }
    return taken.get().first;
  }

  FrameQueue queue_{kFrameQueueCapacity};
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context_);
  // Declared after context_ and guard_, so both exist when run() starts. The guard keeps run()
  // from returning while no take is pending.
  std::thread thread_{[this] { context_.run(); }};
};

TEST_F(Consumer, FullQueueDropsTheNewestAndAcceptsAgainAfterATake) {
  std::vector<bool> accepted;
  // Six offers into an empty queue: five are accepted and the sixth refused. These expectations
  // need kFrameQueueCapacity to admit exactly five frames.
  for (std::uint8_t id = 1; id <= 6; ++id) accepted.push_back(queue_.offer(frame_with(id)));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, true, false}));

  ASSERT_EQ(take_now()->id_f, 1);
  // Taking frame 1 frees one place, so 7 fits and 8 is refused. The rest then come out in offer
  // order: 2, 3, 4, 5, 7.
  EXPECT_TRUE(queue_.offer(frame_with(7)));
  EXPECT_FALSE(queue_.offer(frame_with(8)));

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) order.push_back(take_now()->id_f);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5, 7}));
}

TEST_F(Consumer, WaitingTakeResumesOnItsOwnExecutorWhenAFrameArrives) {
  auto taken = start_take();
  // Park the consumer before the producer runs: nothing is ready yet.
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  std::thread producer([this] { EXPECT_TRUE(queue_.offer(frame_with(42))); });
  producer.join();

  ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [frame, thread] = taken.get();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id_f, 42);
  // The take resumed on the context's thread, not on the producer's.
  EXPECT_EQ(thread, thread_.get_id());
}

TEST_F(Consumer, QueueEndsOnlyAfterTheProducerIsGoneAndItIsEmpty) {
  ASSERT_TRUE(queue_.offer(frame_with(1)));
  queue_.close_producer();
  // The frame offered before the close is still handed out. Only the next take, on an empty closed
  // queue, gives nullopt.
  EXPECT_EQ(take_now()->id_f, 1);
  EXPECT_FALSE(take_now().has_value());
}

TEST_F(Consumer, PendingTakeEndsWhenTheProducerGoes) {
  auto taken = start_take();
  // The 50 ms timeout shows the take is parked. Closing the producer must wake it with nullopt
  // rather than a frame.
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue_.close_producer();
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(taken.get().first.has_value());
}

TEST(FrameQueueReceiver, FramesAreDroppedOnceTheReceiverIsGone) {
  FrameQueue queue;
  queue.close_receiver();
  EXPECT_FALSE(queue.offer(frame_with(1)));
}

// Producer and consumer hammering concurrently: nothing is duplicated or
// reordered, and every frame is either taken or reported dropped.
TEST_F(Consumer, ConcurrentProducerNeverReordersOrDuplicates) {
  constexpr int kFrames = 20000;
  std::atomic<int> accepted{0};
  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i) {
      TesselFrame frame;
      // Each frame carries its index as its stamp, so a strictly rising sequence on the consumer
      // side proves nothing came twice or out of order.
      frame.hardware_time_stamp_ms = static_cast<std::uint32_t>(i);
      if (queue_.offer(frame)) ++accepted;
    }
    // Closing after the last offer lets the consumer's loop end once the queue drains.
    queue_.close_producer();
  });
  auto consumed = asio::co_spawn(
      context_,
      [this]() -> asio::awaitable<std::vector<std::uint32_t>> {
        std::vector<std::uint32_t> seen;
        auto executor = co_await asio::this_coro::executor;
        while (auto frame = co_await queue_.take(executor)) seen.push_back(frame->hardware_time_stamp_ms);
        co_return seen;
      },
      asio::use_future);
  producer.join();
  ASSERT_EQ(consumed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto seen = consumed.get();
  // Drops are allowed, but every accepted frame must arrive: the number taken equals the number
  // accepted.
  EXPECT_EQ(static_cast<int>(seen.size()), accepted.load());
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "at " << i;
}

}  // namespace
}  // namespace tessel::ros1
