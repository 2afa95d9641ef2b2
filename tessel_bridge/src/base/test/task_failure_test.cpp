// A task that nothing awaits: its failure must leave the context's run(), where a
// runtime thread turns it into a fatal failure; asio::detached would drop it.
#include "base/task_failure.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

namespace tessel {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> failing_task() {
  throw std::runtime_error("reader broke");
  co_return;
}

TEST(TaskFailure, LeavesTheRunOfTheContext) {
  asio::io_context dropped;
  asio::co_spawn(dropped, failing_task(), asio::detached);
  EXPECT_NO_THROW(dropped.run());  // what a detached task did with its failure

  asio::io_context context;
  asio::co_spawn(context, failing_task(), rethrow_task_failure);
  EXPECT_THROW(
      {
        try {
          context.run();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "reader broke");
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace tessel
