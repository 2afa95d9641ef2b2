// The middleware -> hub direction: the sending task takes frames from the send
// topic's queue of five (a FrameSource) and sends each as one binary message, the next
// only after the previous is flushed. A frame whose `len` is above 8 is refused
// with a warning; a failed send stops the node. Sent and refused frames are
// counted in SendCounts, which only this task writes. A send that fails ends the
// task with the failure, for the bridge to end the link with.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "bridge/counters.hpp"
#include "bridge/link_end.hpp"
#include "bridge/ports.hpp"
#include "hub/connection.hpp"

namespace tessel::bridge {

/// Returns only when a send fails or the source has ended (its middleware let go
/// of it). `source` and `counts` must outlive the task.
boost::asio::awaitable<FatalFailure> sending_task(hub::HubSender sender, FrameSource& source, SendCounts& counts,
                                                  Logger& log);

}  // namespace tessel::bridge
