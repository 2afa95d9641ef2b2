// The bridge's wiring: brings up the hub connection and the adapter's endpoints
// (ports.hpp), then relays frames both ways until the hub's stream ends.
//
// Hub -> middleware: the bridge loop (on the main thread) takes one WebSocket item
// at a time within a 3-second watchdog and applies the per-item rules
// (hub_items.hpp), which hand accepted frames to the adapter's FrameSink.
// Middleware -> hub: the sending task (sending.hpp) runs on the network worker and
// takes frames from the adapter's FrameSource. The two share nothing but the
// WebSocket's two halves. Both count what they do (counters.hpp); a timer on the
// workers hands the counts to the adapter's StatusSink (reporting.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/logger.hpp"
#include "bridge/counters.hpp"
#include "bridge/hub_items.hpp"
#include "bridge/ports.hpp"
#include "bridge/watchdog.hpp"
#include "hub/connection.hpp"
#include "startup/runtime.hpp"

namespace tessel::bridge {

/// Why the relay from the hub ended.
enum class LinkEnd {
  StreamEnded,    ///< the hub closed the WebSocket
  ReceiveFailed,  ///< the connection broke
};

/// What the running link holds. The caller keeps it until the process ends:
/// worker and middleware threads use its parts until then, and tearing the
/// topics down one by one would only delay the exit.
struct LinkParts {
  std::optional<hub::HubReceiver> receiver;
  std::unique_ptr<FrameSource> send_source;
  std::unique_ptr<FrameSink> frames;
  std::unique_ptr<StatusSink> statuses;
  std::optional<LinkWatchdog> watchdog;
  HubItemCounts hub_items;  ///< written by the bridge loop
  SendCounts sends;         ///< written by the sending task
};

/// Queries /info, opens the WebSocket, opens the adapter's endpoints (the send
/// topic first, the statuses last), starts the sending task, the statuses
/// reporter and the watchdog, then relays hub items to the adapter until the
/// stream ends, and says why. A wait for an item that lasts 3 s ends the
/// process from the watchdog (NodeEnd::LinkLost, logged): nothing can cancel the
/// loop's pending receive. Failures on the way up are fatal.
boost::asio::awaitable<LinkEnd> run_bridge(Runtime& runtime, std::string hub_address, Adapter& adapter, Logger& log,
                                           LinkParts& parts);

}  // namespace tessel::bridge
