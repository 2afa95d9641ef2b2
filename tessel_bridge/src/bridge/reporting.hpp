// The /diagnostics reporter: a timer on the workers that, once a second from the
// moment the WebSocket opened, reads the counters and publishes the two
// statuses. It adds nothing to the bridge loop's per-frame path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "bridge/accounting.hpp"
#include "bridge/counters.hpp"
#include "ros1/diagnostics.hpp"
#include "ros1/subscriber.hpp"

namespace tessel::bridge {

/// Where the counters live; each must outlive the reporter.
struct CounterSources {
  const HubItemCounts* hub_items = nullptr;
  const SendCounts* sends = nullptr;
  std::shared_ptr<const ros1::DroppedFrames> send_dropped;

  CounterSnapshot read() const { return take_snapshot(*hub_items, *sends, send_dropped->load(std::memory_order_relaxed)); }
};

/// Never returns. A period whose publish fails is skipped: the next one carries
/// the counters since start all the same.
boost::asio::awaitable<void> report_diagnostics(LinkDescription link, CounterSources sources,
                                                ros1::DiagnosticsPublisher publisher,
                                                std::chrono::steady_clock::time_point opened);

}  // namespace tessel::bridge
