// The statuses reporter: a timer on the workers that, once a second from the
// moment the WebSocket opened, reads the counters and hands the two statuses to
// the adapter's status sink. It adds nothing to the bridge loop's per-frame path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <utility>

#include "bridge/accounting.hpp"
#include "bridge/counters.hpp"
#include "bridge/ports.hpp"

namespace tessel::bridge {

/// Where the counters live; each must outlive the reporter.
struct CounterSources {
  const HubItemCounts* hub_items = nullptr;
  const SendCounts* sends = nullptr;
  const FrameSource* send_source = nullptr;  ///< its queue's drops

  CounterSnapshot read() const { return take_snapshot(*hub_items, *sends, send_source->dropped()); }
};

/// Where the link stands and what the hub said of itself: the bridge loop writes
/// it, the reporter reads it. Any thread.
class LinkBoard {
 public:
  void set(LinkState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  void open(hub::Info info) {
    std::lock_guard lock(mutex_);
    state_ = LinkState::Open;
    info_ = std::move(info);
  }
  /// `link` with the board's state and info.
  LinkDescription describe(LinkDescription link) const {
    std::lock_guard lock(mutex_);
    link.state = state_;
    link.info = info_;
    return link;
  }

 private:
  mutable std::mutex mutex_;
  LinkState state_ = LinkState::Connecting;
  hub::Info info_;
};

/// Never returns. A period whose publish fails is skipped: the next one carries
/// the counters since start all the same. `sink` and `board` must outlive the reporter.
boost::asio::awaitable<void> report_statuses(LinkDescription link, const LinkBoard& board, CounterSources sources,
                                             StatusSink& sink, std::chrono::steady_clock::time_point opened);

}  // namespace tessel::bridge
