#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "bridge/watchdog.hpp"

namespace tessel::bridge {
namespace {

using namespace std::chrono_literals;

struct WatchdogFixture : ::testing::Test {
  boost::asio::io_context io;
  std::promise<void> fired;
  std::thread runner;
  void run() { runner = std::thread([this] { io.run(); }); }
  void TearDown() override {
    io.stop();
    if (runner.joinable()) runner.join();
  }
};

TEST_F(WatchdogFixture, FiresOnlyWhileAWaitLastsTooLong) {
  LinkWatchdog watchdog(io, 300ms, [this] { fired.set_value(); });
  auto fired_future = fired.get_future();
  run();
  // Long handling between waits is not timed.
  EXPECT_EQ(fired_future.wait_for(600ms), std::future_status::timeout);
  watchdog.wait_started();
  EXPECT_EQ(fired_future.wait_for(5s), std::future_status::ready);
}

TEST_F(WatchdogFixture, EachItemRestartsTheLimit) {
  LinkWatchdog watchdog(io, 400ms, [this] { fired.set_value(); });
  auto fired_future = fired.get_future();
  run();
  const auto until = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < until) {
    watchdog.wait_started();
    ASSERT_EQ(fired_future.wait_for(100ms), std::future_status::timeout);
    watchdog.wait_ended();
  }
}

}  // namespace
}  // namespace tessel::bridge
