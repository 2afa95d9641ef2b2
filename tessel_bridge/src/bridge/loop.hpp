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
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/logger.hpp"
#include "bridge/counters.hpp"
#include "bridge/hub_items.hpp"
#include "bridge/link_end.hpp"
#include "bridge/ports.hpp"
#include "bridge/reporting.hpp"
#include "bridge/sending.hpp"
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

/// The first end of each link, from whichever thread finds it. Links are counted:
/// an end that a thread found on an earlier link is not this one's. Any thread.
class EndLatch {
 public:
  /// Records `end` for `link` unless that is not the current link or its end is
  /// recorded already; true when this call did.
  bool record(std::uint64_t link, LinkEnd end);
  /// True once the current link's end is recorded. Cheap: the loop asks at every item.
  bool recorded() const noexcept { return recorded_.load(std::memory_order_acquire); }
  /// The current link's end; recorded() must be true.
  LinkEnd end() const;
  /// The link whose end is recorded next.
  std::uint64_t link() const;
  /// A new link begins: gives its number.
  std::uint64_t next_link();

 private:
  mutable std::mutex mutex_;
  std::uint64_t link_ = 0;
  std::optional<LinkEnd> end_;
  std::atomic<bool> recorded_{false};
};

/// What the running bridge holds. The caller keeps it until the process ends:
/// worker and middleware threads use its parts until then, and tearing the
/// topics down one by one would only delay the exit.
struct LinkParts {
  std::optional<hub::HubReceiver> receiver;  ///< the open link's; replaced when the link opens again
  std::unique_ptr<FrameSource> send_source;
  std::unique_ptr<FrameSink> frames;
  std::unique_ptr<StatusSink> statuses;
  std::optional<LinkWatchdog> watchdog;
  EndLatch end;
  LinkBoard board;          ///< where the link stands, for the statuses
  SenderSlot sender;        ///< the sending task's; on its context only
  HubItemCounts hub_items;  ///< written by the bridge loop
  SendCounts sends;         ///< written by the sending task
};

/// Where the hub is, and what to do while it does not answer.
struct HubSettings {
  std::string address;        ///< can_hub_addr as read
  bool wait_for_hub = false;  ///< a failed info query waits and tries again instead of ending the link
  /// A lost link (its end, an error, the watchdog, a failed send) is opened again,
  /// at the pace of waiting for the hub, instead of ending the bridge.
  bool reconnect = false;
};

/// Queries /info (waiting for the hub when `settings.wait_for_hub`), opens the
/// WebSocket, opens the adapter's endpoints (the send topic first, the statuses
/// last), starts the sending task, the statuses reporter and the watchdog, then
/// relays hub items to the adapter until the link ends: the hub's stream ended or
/// broke, 3 s passed without an item (the watchdog drops the link), a send failed,
/// or something the bridge needs failed (on the way up, a publish). Returns why.
///
/// With `settings.wait_for_hub` or `settings.reconnect` the endpoints open first,
/// before the hub is asked, so that peers that start with the node are connected
/// for the hub's first frame. With `settings.reconnect` a lost link is logged and
/// opened again, the endpoints kept, and only a fatal failure returns.
/// Starts on `executors.main`.
boost::asio::awaitable<LinkEnd> run_bridge(Executors executors, HubSettings settings, Adapter& adapter, Logger& log,
                                           LinkParts& parts);

}  // namespace tessel::bridge
