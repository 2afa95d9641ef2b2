// tessel_hub dump: the hub's traffic as candump log lines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "base/logger.hpp"
#include "hub/connection.hpp"

namespace tessel::hub_tool {

/// What one item from the hub shows: a frame's line for standard output, a notice
/// for standard error (the node's words for loss indications, text, empty and
/// undecodable messages; the hub's text escaped), and whether the link ended.
struct ItemOutput {
  std::optional<std::string> line;
  std::optional<std::string> notice;
  bool ended = false;
};

ItemOutput describe_item(const hub::HubItem& item, std::chrono::system_clock::time_point received);

/// Prints until `command.count` frames are printed or Ctrl-C (SIGINT or SIGTERM)
/// comes, and closes the link in order: 0; or until the link ends: 1.
boost::asio::awaitable<int> run_dump(boost::asio::io_context& io, const DumpCommand& command, Logger& log);

}  // namespace tessel::hub_tool
