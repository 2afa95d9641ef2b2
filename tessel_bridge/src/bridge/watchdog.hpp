// The link watchdog: fires when a wait for the next hub item has lasted longer
// than the limit. Only the wait is timed, not the handling of an item. Marking a
// wait costs two relaxed atomic stores per item; a timer on the workers checks.
// A wait that fired is over; the watchdog goes on watching the next one (a link
// opened again).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

namespace tessel::bridge {

class LinkWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  LinkWatchdog(boost::asio::io_context& io, Clock::duration limit, std::function<void()> on_expiry);
  LinkWatchdog(const LinkWatchdog&) = delete;
  LinkWatchdog& operator=(const LinkWatchdog&) = delete;

  /// A wait for the next item begins now.
  void wait_started() noexcept;
  /// The awaited item arrived: stop timing until the next wait.
  void wait_ended() noexcept;

 private:
  void schedule_check();

  static constexpr std::int64_t kNotWaiting = 0;
  boost::asio::steady_timer timer_;
  Clock::duration limit_;
  Clock::duration check_every_;
  std::function<void()> on_expiry_;
  std::atomic<std::int64_t> waiting_since_{kNotWaiting};
};

}  // namespace tessel::bridge
