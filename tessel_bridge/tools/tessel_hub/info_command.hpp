// tessel_hub info: what the hub says of itself at /info.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "arguments.hpp"
#include "base/logger.hpp"

namespace tessel::hub_tool {

/// Prints "Key: value" lines (hub::info_fields) and gives 0; on failure a line on
/// standard error and 1.
boost::asio::awaitable<int> run_info(boost::asio::io_context& io, const InfoCommand& command, Logger& log);

}  // namespace tessel::hub_tool
