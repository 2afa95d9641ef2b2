// tessel_hub send: frames to the hub, from the arguments or from standard input.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "arguments.hpp"
#include "base/logger.hpp"

namespace tessel::hub_tool {

/// Sends the frames in order, each written to the socket before the next, then
/// closes the link: 0. A link that fails gives 1; a bad input line gives 2 after
/// the frames before it were sent, naming its line number. What the hub says
/// meanwhile (text, loss indications) goes to standard error; its frames are
/// read and dropped.
boost::asio::awaitable<int> run_send(boost::asio::io_context& io, const SendCommand& command, Logger& log);

}  // namespace tessel::hub_tool
