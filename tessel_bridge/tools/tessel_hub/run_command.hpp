// Runs one of tessel_hub's commands to its end on the calling thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace tessel::hub_tool {

/// Runs the command's coroutine on `io` (one thread: this one) and gives its status;
/// 1 after "tessel_hub: failed: WHAT" on standard error when it or a task it started
/// throws.
int run_command(boost::asio::io_context& io, boost::asio::awaitable<int> command);

}  // namespace tessel::hub_tool
