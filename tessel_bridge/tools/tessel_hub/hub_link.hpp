// Bringing the hub link up the way the node does: /info first, then the WebSocket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/logger.hpp"
#include "hub/connection.hpp"
#include "hub/url.hpp"

namespace tessel::hub_tool {

/// How long a hub may take to answer our close before the connection is dropped.
inline constexpr std::chrono::seconds kCloseLimit{1};

struct HubLink {
  hub::HubSender sender;
  hub::HubReceiver receiver;
};

/// The line for an /info query that failed: the hub's address (password hidden),
/// the node's cause text and the error.
std::string info_failure(const hub::HubUrls& hub, const hub::HubQueryError& error);

/// Asks /info, then opens the WebSocket, trying until it opens (each failed attempt
/// an error line). nullopt, after printing the failure line, when /info fails.
boost::asio::awaitable<std::optional<HubLink>> connect_to_hub(boost::asio::io_context& io, const hub::HubUrls& hub,
                                                              Logger& log);

}  // namespace tessel::hub_tool
