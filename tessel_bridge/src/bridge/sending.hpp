// The middleware -> hub direction: the sending task takes frames from the send
// topic's queue of five (a FrameSource) and sends each as one binary message, the next
// only after the previous is flushed. A frame whose `len` is above 8 is refused
// with a warning; a failed send stops the node. Sent and refused frames are
// counted in SendCounts, which only this task writes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "bridge/counters.hpp"
#include "bridge/ports.hpp"
#include "hub/connection.hpp"

namespace tessel::bridge {

/// Never returns. `source` and `counts` must outlive the task.
boost::asio::awaitable<void> sending_task(hub::HubSender sender, FrameSource& source, SendCounts& counts, Logger& log);

}  // namespace tessel::bridge
