#include "bridge/loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/task_failure.hpp"
#include "bridge/reporting.hpp"
#include "bridge/sending.hpp"
#include "hub/url.hpp"
#include "startup/exit.hpp"
#include "startup/exit_status.hpp"
#include "startup/fatal.hpp"

namespace tessel::bridge {
namespace {

namespace asio = boost::asio;
using hub::HubItem;

constexpr auto kWatchdogLimit = std::chrono::seconds(3);

template <class Job>
auto on_blocking_pool(Runtime& runtime, Job job) {
  return run_blocking(runtime.blocking_pool(), std::move(job));
}

}  // namespace

asio::awaitable<LinkEnd> run_bridge(Runtime& runtime, HubSettings settings, Adapter& adapter, Logger& log,
                                    LinkParts& parts) {
  auto urls = hub::build_hub_urls(settings.address);
  if (!urls) fatal_unexpected(hub::to_string(urls.error()));

  std::optional<hub::Info> info;
  if (settings.wait_for_hub) {
    info = co_await hub::wait_for_hub_info(runtime.workers(), urls->info, log);
  } else {
    auto answered = co_await hub::query_hub_info(runtime.workers(), urls->info, log);
    if (!answered) fatal_error(hub::kHubInfoFailureCause, answered.error().debug);
    info = std::move(answered).value();
  }
  // The link's reads run on this thread, the loop's own: a message the loop receives
  // crosses no thread. The sending task writes its frames from its worker, straight
  // into the socket (hub/link_socket.hpp).
  auto [sender, receiver] = co_await hub::open_hub_socket(runtime.main_context(), urls->socket, log);
  const auto opened = std::chrono::steady_clock::now();
  parts.receiver.emplace(std::move(receiver));

  // The send topic exists before the first receive topic; nothing exists before the socket is open.
  auto source = co_await on_blocking_pool(runtime, [&adapter] { return adapter.open_frame_source(); });
  if (!source) fatal_unexpected(source.error().debug);
  parts.send_source = std::move(source).value();
  auto frames = co_await on_blocking_pool(runtime, [&adapter] { return adapter.open_frame_sink(); });
  if (!frames) fatal_unexpected(frames.error().debug);
  parts.frames = std::move(frames).value();
  auto statuses = co_await on_blocking_pool(runtime, [&adapter] { return adapter.open_status_sink(); });
  if (!statuses) fatal_unexpected(statuses.error().debug);
  parts.statuses = std::move(statuses).value();

  LinkDescription link{adapter.node_name(), urls->socket.redacted_authority(), std::move(*info)};
  asio::co_spawn(
      runtime.workers(),
      report_statuses(std::move(link), CounterSources{&parts.hub_items, &parts.sends, parts.send_source.get()},
                      *parts.statuses, opened),
      rethrow_task_failure);

  // On a worker of its own: each frame from the middleware wakes that one thread.
  asio::co_spawn(runtime.network(), sending_task(std::move(sender), *parts.send_source, parts.sends, log),
                 rethrow_task_failure);

  LinkWatchdog& watchdog = parts.watchdog.emplace(runtime.workers(), kWatchdogLimit, [&log] {
    // Decided before the line, so that the line is the last one whichever end comes next.
    (void)decide_exit(exit_status(NodeEnd::LinkLost));
    TESSEL_ERROR(log,
                 "Did not receive anything from websocket for too long, are the cables still good? Quitting because "
                 "the connection is very likely dead.");
    exit_process(exit_status(NodeEnd::LinkLost));
  });

  // The loop: each item in turn, on this thread, as the link hands it over; the
  // watchdog times each wait for the next one.
  LinkEnd end = LinkEnd::StreamEnded;
  watchdog.wait_started();
  co_await hub::relay_from_hub(*parts.receiver, [&](const HubItem& item) {
    watchdog.wait_ended();
    if (auto handled = handle_hub_item(item, *parts.frames, parts.hub_items, log); !handled) {
      TESSEL_ERROR(log, "Error handling websocket message: " + full_report(handled.error()));
    }
    // Once the stream has ended every further receive gives its end at once: the
    // caller ends the node like the watchdog, so that a supervisor restarts it.
    if (item.kind == HubItem::Kind::End) return false;
    if (item.kind == HubItem::Kind::Error) {
      end = LinkEnd::ReceiveFailed;
      return false;
    }
    watchdog.wait_started();
    return true;
  });
  co_return end;
}

}  // namespace tessel::bridge
