// The bridge: brings up the hub connection and the ROS endpoints, then relays
// frames both ways for the rest of the process.
//
// Hub -> ROS: the bridge loop (on the main thread) takes one WebSocket item at a
// time within a 3-second watchdog and publishes every accepted frame on tsl_all
// and on its own channel. ROS -> hub: the sending task (on the workers) takes
// frames from the send subscription's queue of five and sends each as one binary
// message, the next only after the previous is flushed. The two share nothing
// but the WebSocket's two halves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "base/logger.hpp"
#include "base/result.hpp"
#include "bridge/error_report.hpp"
#include "hub/connection.hpp"
#include "ros1/frame.hpp"
#include "ros1/node.hpp"
#include "startup/runtime.hpp"

namespace tessel::bridge {

/// Where accepted hub frames go: the channel publishers, in channel order.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual std::size_t channel_count() const = 0;
  virtual Result<Ok, ros1::RosInterfaceError> publish(std::size_t channel, const ros1::TesselFrame& frame) = 0;
};

/// Logs and publishes as one hub item calls for; a publish failure stops the node.
[[nodiscard]] Result<Ok, ErrorValue> handle_hub_item(const hub::HubItem& item, FrameSink& publishers, Logger& log);

/// Never returns.
boost::asio::awaitable<void> run_bridge(Runtime& runtime, std::string hub_address, Logger& log);

}  // namespace tessel::bridge
