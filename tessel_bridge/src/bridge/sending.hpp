// The ROS -> hub direction: the sending task takes frames from the send
// subscription's queue of five and sends each as one binary message, the next
// only after the previous is flushed. A frame whose `len` is above 8 is refused
// with a warning; a failed send stops the node. Sent and refused frames are
// counted in SendCounts, which only this task writes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "bridge/counters.hpp"
#include "hub/connection.hpp"
#include "ros1/subscriber.hpp"

namespace tessel::bridge {

/// Never returns. `counts` must outlive the task.
boost::asio::awaitable<void> sending_task(hub::HubSender sender, ros1::FrameSubscription subscription,
                                          SendCounts& counts, Logger& log);

}  // namespace tessel::bridge
