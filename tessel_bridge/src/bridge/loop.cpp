#include "bridge/loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/overloaded.hpp"
#include "base/run_blocking.hpp"
#include "base/task_failure.hpp"
#include "bridge/reporting.hpp"
#include "bridge/sending.hpp"
#include "hub/url.hpp"

namespace tessel::bridge {
namespace {

namespace asio = boost::asio;
using hub::HubItem;

constexpr auto kWatchdogLimit = std::chrono::seconds(3);

// Records `end` and stops the loop: the link is dropped on its own thread, which
// ends a wait for the hub at once; the loop sees the recorded end before it
// handles anything more.
void end_link(LinkParts& parts, asio::io_context& loop_context, LinkEnd end) {
  if (!parts.end.record(std::move(end))) return;
  asio::post(loop_context, [&parts] {
    if (parts.receiver) hub::drop_hub_link(*parts.receiver);
  });
}

}  // namespace

bool EndLatch::record(LinkEnd end) {
  std::lock_guard lock(mutex_);
  if (end_) return false;
  end_ = std::move(end);
  recorded_.store(true, std::memory_order_release);
  return true;
}

LinkEnd EndLatch::end() const {
  std::lock_guard lock(mutex_);
  return end_.value_or(FatalFailure::missing());
}

asio::awaitable<LinkEnd> run_bridge(Executors executors, HubSettings settings, Adapter& adapter, Logger& log,
                                    LinkParts& parts) {
  auto urls = hub::build_hub_urls(settings.address);
  if (!urls) co_return FatalFailure::unexpected(std::string(hub::to_string(urls.error())));

  std::optional<hub::Info> info;
  if (settings.wait_for_hub) {
    info = co_await hub::wait_for_hub_info(executors.workers, urls->info, log);
  } else {
    auto answered = co_await hub::query_hub_info(executors.workers, urls->info, log);
    if (!answered) co_return FatalFailure::hub_info(std::move(answered).error().debug);
    info = std::move(answered).value();
  }
  // The link's reads run on this thread, the loop's own: a message the loop receives
  // crosses no thread. The sending task writes its frames from its worker, straight
  // into the socket (hub/link_socket.hpp).
  auto [sender, receiver] = co_await hub::open_hub_socket(executors.main, urls->socket, log);
  const auto opened = std::chrono::steady_clock::now();
  parts.receiver.emplace(std::move(receiver));

  // The send topic exists before the first receive topic; nothing exists before the socket is open.
  auto source = co_await run_blocking(executors.blocking, [&adapter] { return adapter.open_frame_source(); });
  if (!source) co_return FatalFailure::unexpected(source.error().debug);
  parts.send_source = std::move(source).value();
  auto frames = co_await run_blocking(executors.blocking, [&adapter] { return adapter.open_frame_sink(); });
  if (!frames) co_return FatalFailure::unexpected(frames.error().debug);
  parts.frames = std::move(frames).value();
  auto statuses = co_await run_blocking(executors.blocking, [&adapter] { return adapter.open_status_sink(); });
  if (!statuses) co_return FatalFailure::unexpected(statuses.error().debug);
  parts.statuses = std::move(statuses).value();

  LinkDescription link{adapter.node_name(), urls->socket.redacted_authority(), std::move(*info)};
  asio::co_spawn(
      executors.workers,
      report_statuses(std::move(link), CounterSources{&parts.hub_items, &parts.sends, parts.send_source.get()},
                      *parts.statuses, opened),
      rethrow_task_failure);

  // On a worker of its own: each frame from the middleware wakes that one thread.
  asio::io_context& loop_context = executors.main;
  asio::co_spawn(executors.network, sending_task(std::move(sender), *parts.send_source, parts.sends, log),
                 [&parts, &loop_context](std::exception_ptr thrown, FatalFailure failure) {
                   rethrow_task_failure(thrown);
                   end_link(parts, loop_context, std::move(failure));
                 });

  LinkWatchdog& watchdog = parts.watchdog.emplace(
      executors.workers, kWatchdogLimit, [&parts, &loop_context] { end_link(parts, loop_context, WatchdogExpired{}); });

  // The loop: each item in turn, on this thread, as the link hands it over; the
  // watchdog times each wait for the next one.
  watchdog.wait_started();
  co_await hub::relay_from_hub(*parts.receiver, [&](const HubItem& item) {
    // Ended elsewhere: what the dropped link still hands over is not the hub's.
    if (parts.end.recorded()) return false;
    watchdog.wait_ended();
    if (auto handled = handle_hub_item(item, *parts.frames, parts.hub_items, log); !handled) {
      const bool go_on = std::visit(Overloaded{
                                        [&](const ErrorValue& error) {
                                          TESSEL_ERROR(log, "Error handling websocket message: " + full_report(error));
                                          return true;
                                        },
                                        [&](const PortError& failed) {
                                          end_link(parts, loop_context, FatalFailure::unexpected(failed.debug));
                                          return false;
                                        },
                                    },
                                    handled.error());
      if (!go_on) return false;
    }
    // Once the stream has ended every further receive gives its end at once.
    if (item.kind == HubItem::Kind::End) {
      end_link(parts, loop_context, StreamEnded{});
      return false;
    }
    if (item.kind == HubItem::Kind::Error) {
      end_link(parts, loop_context, ReceiveFailed{});
      return false;
    }
    watchdog.wait_started();
    return true;
  });
  co_return parts.end.end();
}

}  // namespace tessel::bridge
