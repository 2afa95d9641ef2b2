// The bridge's wiring: brings up the hub connection and the ROS endpoints, then
// relays frames both ways until the hub's stream ends.
//
// Hub -> ROS: the bridge loop (on the main thread) takes one WebSocket item at a
// time within a 3-second watchdog and applies the per-item rules (hub_items.hpp).
// ROS -> hub: the sending task (sending.hpp) runs on the network worker. The two
// share nothing but the WebSocket's two halves. Both count what they do
// (counters.hpp); a timer on the workers reports the counts on /diagnostics
// (reporting.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/logger.hpp"
#include "bridge/counters.hpp"
#include "bridge/hub_items.hpp"
#include "bridge/watchdog.hpp"
#include "hub/connection.hpp"
#include "ros1/subscriber.hpp"
#include "startup/runtime.hpp"

namespace tessel::bridge {

/// Why the relay from the hub ended.
enum class LinkEnd {
  StreamEnded,    ///< the hub closed the WebSocket
  ReceiveFailed,  ///< the connection broke
};

/// What the running link holds. The caller keeps it until the process ends:
/// worker and roscpp threads use its parts until then, and tearing the topics
/// down one by one would only delay the exit on the master's account.
struct LinkParts {
  std::optional<hub::HubReceiver> receiver;
  std::unique_ptr<FrameSink> publishers;
  std::optional<LinkWatchdog> watchdog;
  HubItemCounts hub_items;                                   ///< written by the bridge loop
  SendCounts sends;                                          ///< written by the sending task
  std::shared_ptr<const ros1::DroppedFrames> send_dropped;  ///< written by roscpp's threads
};

/// Where the hub is, and what to do while it does not answer.
struct HubSettings {
  std::string address;        ///< can_hub_addr as read
  bool wait_for_hub = false;  ///< a failed info query waits and tries again instead of ending the node
};

/// Queries /info (waiting for the hub when `settings.wait_for_hub`), opens the
/// WebSocket, creates the topics (the send topic first, /diagnostics last), starts
/// the sending task, the /diagnostics reporter and the watchdog, then relays hub
/// items to ROS until the stream ends, and says why. A wait for an item that lasts
/// 3 s ends the process from the watchdog (NodeEnd::LinkLost, logged): nothing can
/// cancel the loop's pending receive. Failures on the way up are fatal, except a
/// failed info query while the node waits for the hub.
boost::asio::awaitable<LinkEnd> run_bridge(Runtime& runtime, HubSettings settings, Logger& log, LinkParts& parts);

}  // namespace tessel::bridge
