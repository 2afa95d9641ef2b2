/*
 * An endless coroutine that, on a one-second grid counted from `opened`, reads the counters and
 * builds the statuses from the board's state and the change since the previous wake. It then hands
 * them to the sink.
 */
#include "bridge/reporting.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::bridge {

boost::asio::awaitable<void> report_statuses(LinkDescription link, const LinkBoard& board, CounterSources sources,
                                             StatusSink& sink, std::chrono::steady_clock::time_point opened) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::seconds(1);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  CounterSnapshot before = sources.read();
  Clock::time_point period_start = opened;
  Clock::time_point due = opened + kPeriod;
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const Clock::time_point now = Clock::now();
    const CounterSnapshot counters = sources.read();
    // The period is measured, not assumed: a wake 1.2 s after the previous one divides that
    // period's growth by 1.2 s.
    const auto statuses = build_statuses(board.describe(link), before, counters, now - period_start);
    (void)sink.publish(statuses);
    before = counters;
    period_start = now;
    // On the second's grid; a late wake-up does not make a burst of catch-ups.
    while (due <= now) due += kPeriod;
  }
}

}  // namespace tessel::bridge
