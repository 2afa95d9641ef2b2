/*
 * Tests LinkWatchdog on a real io_context that a fixture thread runs. The expiry callback fulfils
 * a promise, so each test tells firing from silence by waiting on its future with a timeout. One
 * test shows that only a started wait is timed. The other shows that waits ending well inside the
 * limit, repeated over three times the limit, never fire.
 */
#include "bridge/watchdog.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>

namespace tessel::bridge {
namespace {

using namespace std::chrono_literals;

struct WatchdogFixture : ::testing::Test {
  boost::asio::io_context io;
  std::promise<void> fired;
  std::optional<LinkWatchdog> watchdog;
  std::thread runner;

  LinkWatchdog& start(std::chrono::milliseconds limit) {
    // A second call of set_value would throw; each test here lets at most one wait run past its
    // limit.
    watchdog.emplace(io, limit, [this] { fired.set_value(); });
    // The watchdog's periodic checks run on this thread, so it must start after the watchdog
    // exists.
    runner = std::thread([this] { io.run(); });
    return *watchdog;
  }
  // The runner stops before the watchdog goes, so no check runs on a destroyed one.
  void TearDown() override {
    io.stop();
    if (runner.joinable()) runner.join();
    watchdog.reset();
  }
};

TEST_F(WatchdogFixture, FiresOnlyWhileAWaitLastsTooLong) {
  auto fired_future = fired.get_future();
  LinkWatchdog& link = start(300ms);
  // Long handling between waits is not timed.
  EXPECT_EQ(fired_future.wait_for(600ms), std::future_status::timeout);
  link.wait_started();
  EXPECT_EQ(fired_future.wait_for(5s), std::future_status::ready);
}

TEST_F(WatchdogFixture, EachItemRestartsTheLimit) {
  auto fired_future = fired.get_future();
  LinkWatchdog& link = start(400ms);
  // Waits of about 100 ms against a 400 ms limit, repeated for 1200 ms: time spent waiting would
  // add up past the limit, but each wait_started restarts it.
  const auto until = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < until) {
    link.wait_started();
    ASSERT_EQ(fired_future.wait_for(100ms), std::future_status::timeout);
    link.wait_ended();
  }
}

}  // namespace
}  // namespace tessel::bridge
