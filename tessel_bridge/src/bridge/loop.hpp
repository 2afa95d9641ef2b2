// The bridge's wiring: brings up the hub connection and the adapter's endpoints
// (ports.hpp), then relays frames both ways until the link ends, and says why.
//
// Hub -> middleware: the bridge loop (on the main thread) takes one WebSocket item
// at a time within a 3-second watchdog and applies the per-item rules
// (hub_items.hpp), which hand accepted frames to the adapter's FrameSink.
// Middleware -> hub: the sending task (sending.hpp) runs on the network worker and
// takes frames from the adapter's FrameSource. The two share nothing but the
// WebSocket's two halves. Both count what they do (counters.hpp); a timer on the
// workers hands the counts to the adapter's StatusSink (reporting.hpp).
//
// The core never ends the process: whichever thread finds the link's end (the
// loop, the watchdog, the sending task) records it, the loop stops, and run_bridge
// returns it (link_end.hpp) to the program around it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/logger.hpp"
#include "bridge/counters.hpp"
#include "bridge/hub_items.hpp"
#include "bridge/link_end.hpp"
#include "bridge/ports.hpp"
#include "bridge/watchdog.hpp"
#include "hub/connection.hpp"

namespace tessel::bridge {

/// The threads the bridge runs on; the program's runtime owns them.
struct Executors {
  boost::asio::io_context& main;      ///< one thread: start-up, the bridge loop and the link's reads
  boost::asio::io_context& workers;   ///< timers: the watchdog, the statuses
  boost::asio::io_context& network;   ///< one thread: the sending task
  boost::asio::io_context& blocking;  ///< calls that may wait on the middleware
};

/// The first end of the link, from whichever thread finds it. Any thread.
class EndLatch {
 public:
  /// Records `end` unless an end is recorded already; true when this call did.
  bool record(LinkEnd end);
  /// True once an end is recorded. Cheap: the loop asks at every item.
  bool recorded() const noexcept { return recorded_.load(std::memory_order_acquire); }
  /// The recorded end; recorded() must be true.
  LinkEnd end() const;

 private:
  mutable std::mutex mutex_;
  std::optional<LinkEnd> end_;
  std::atomic<bool> recorded_{false};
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
  EndLatch end;
  HubItemCounts hub_items;  ///< written by the bridge loop
  SendCounts sends;         ///< written by the sending task
};

/// Where the hub is, and what to do while it does not answer.
struct HubSettings {
  std::string address;        ///< can_hub_addr as read
  bool wait_for_hub = false;  ///< a failed info query waits and tries again instead of ending the link
};

/// Queries /info (waiting for the hub when `settings.wait_for_hub`), opens the
/// WebSocket, opens the adapter's endpoints (the send topic first, the statuses
/// last), starts the sending task, the statuses reporter and the watchdog, then
/// relays hub items to the adapter until the link ends: the hub's stream ended or
/// broke, 3 s passed without an item (the watchdog drops the link), or something
/// the bridge needs failed (on the way up, a publish, a send). Returns why.
/// Starts on `executors.main`.
boost::asio::awaitable<LinkEnd> run_bridge(Executors executors, HubSettings settings, Adapter& adapter, Logger& log,
                                           LinkParts& parts);

}  // namespace tessel::bridge
