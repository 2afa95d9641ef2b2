// The middleware -> hub direction: the sending task takes frames from the send
// topic's queue (a FrameSource) and sends each as one binary message, the next
// only after the previous is flushed. A frame whose `len` is above 8 is refused
// with a warning. It runs for the node's whole life, over whichever link is open
// (SenderSlot): while none is, frames are dropped and counted. Sent, refused and
// dropped frames are counted in SendCounts, which only this task writes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/logger.hpp"
#include "bridge/counters.hpp"
#include "bridge/link_end.hpp"
#include "bridge/ports.hpp"
#include "hub/connection.hpp"

namespace tessel::bridge {

/// Where the bridge loop hands the sending task the links it opens. Used on the
/// sending task's context only (the loop posts its changes there); the task looks
/// at it before each frame, never in the middle of a send.
struct SenderSlot {
  std::optional<hub::HubSender> next;  ///< a link that opened, for the task to take
  std::uint64_t next_link = 0;         ///< which link `next` writes to
  std::uint64_t lost_link = 0;         ///< let go of this link and those before it
  /// Told when a send fails, with the link it failed on; the task lets go of it.
  std::function<void(std::uint64_t link, std::string debug)> on_send_failed;
  /// Where a sender the task lets go of goes (to be dropped on its socket's thread).
  std::function<void(hub::HubSender)> release;
};

/// Returns only when the source has ended (its middleware let go of it, which a
/// running adapter never does). `slot`, `source` and `counts` must outlive the task.
boost::asio::awaitable<FatalFailure> sending_task(SenderSlot& slot, FrameSource& source, SendCounts& counts,
                                                  Logger& log);

}  // namespace tessel::bridge
