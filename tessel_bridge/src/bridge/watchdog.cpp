#include "bridge/watchdog.hpp"

#include <algorithm>

namespace tessel::bridge {

LinkWatchdog::LinkWatchdog(boost::asio::io_context& io, Clock::duration limit, std::function<void()> on_expiry)
    : timer_(io),
      limit_(limit),
      check_every_(std::max<Clock::duration>(limit / 60, std::chrono::milliseconds(1))),
      on_expiry_(std::move(on_expiry)) {
  schedule_check();
}

void LinkWatchdog::wait_started() noexcept {
  // +1 keeps a clock reading of exactly zero apart from kNotWaiting.
  waiting_since_.store(Clock::now().time_since_epoch().count() + 1, std::memory_order_relaxed);
}

void LinkWatchdog::wait_ended() noexcept { waiting_since_.store(kNotWaiting, std::memory_order_relaxed); }

void LinkWatchdog::schedule_check() {
  timer_.expires_after(check_every_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    const auto since = waiting_since_.load(std::memory_order_relaxed);
    if (since != kNotWaiting && Clock::now().time_since_epoch().count() + 1 - since >= limit_.count()) {
      // Unless a new wait began meanwhile, this one is over: it fires once.
      auto expected = since;
      if (waiting_since_.compare_exchange_strong(expected, kNotWaiting, std::memory_order_relaxed)) on_expiry_();
    }
    schedule_check();
  });
}

}  // namespace tessel::bridge
