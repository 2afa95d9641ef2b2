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
#include "hub/url.hpp"

namespace tessel::bridge {
namespace {

namespace asio = boost::asio;
using hub::HubItem;

constexpr auto kWatchdogLimit = std::chrono::seconds(3);

// Records `end` for `link` and stops the loop: the link is dropped on its own
// thread, which ends a wait for the hub at once; the loop sees the recorded end
// before it handles anything more.
void end_link(LinkParts& parts, asio::io_context& loop_context, std::uint64_t link, LinkEnd end) {
  if (!parts.end.record(link, std::move(end))) return;
  asio::post(loop_context, [&parts, link] {
    // A link opened since is not the one that ended.
    if (parts.end.link() == link && parts.receiver) hub::drop_hub_link(*parts.receiver);
  });
}

// The line a lost link is logged with when the bridge opens it again.
std::string lost_line(const LinkEnd& end) {
  const std::string why =
      std::visit(Overloaded{
                     [](const StreamEnded&) { return std::string("the hub closed the link"); },
                     [](const ReceiveFailed&) { return std::string("the connection broke"); },
                     [](const WatchdogExpired&) { return std::string("nothing came from the hub for 3 s"); },
                     [](const SendFailed& failed) { return "a send failed: " + failed.debug; },
                     [](const FatalFailure& failure) { return failure.debug; },
                 },
                 end);
  return "Lost the link to CAN HUB (" + why + "); connecting again";
}

// Opens the adapter's endpoints (the send topic first, the statuses last) and
// starts what runs for the bridge's whole life: the statuses reporter, the
// sending task and the watchdog. Gives the failure that stopped it, if one did.
asio::awaitable<std::optional<FatalFailure>> open_endpoints(Executors executors, Adapter& adapter, Logger& log,
                                                            LinkParts& parts, std::string hub_address) {
  auto source = co_await run_blocking(executors.blocking, [&adapter] { return adapter.open_frame_source(); });
  if (!source) co_return FatalFailure::unexpected(source.error().debug);
  parts.send_source = std::move(source).value();
  auto frames = co_await run_blocking(executors.blocking, [&adapter] { return adapter.open_frame_sink(); });
  if (!frames) co_return FatalFailure::unexpected(frames.error().debug);
  parts.frames = std::move(frames).value();
  auto statuses = co_await run_blocking(executors.blocking, [&adapter] { return adapter.open_status_sink(); });
  if (!statuses) co_return FatalFailure::unexpected(statuses.error().debug);
  parts.statuses = std::move(statuses).value();

  asio::co_spawn(executors.workers,
                 report_statuses(LinkDescription{adapter.node_name(), std::move(hub_address), {}}, parts.board,
                                 CounterSources{&parts.hub_items, &parts.sends, parts.send_source.get()},
                                 *parts.statuses, std::chrono::steady_clock::now()),
                 rethrow_task_failure);

  // On a worker of its own: each frame from the middleware wakes that one thread.
  // A sender it lets go of is dropped on the socket's thread. These outlive this
  // coroutine's frame: they hold pointers, never references to what the frame holds.
  LinkParts* const link_parts = &parts;
  asio::io_context* const loop_context = &executors.main;
  parts.sender.on_send_failed = [link_parts, loop_context](std::uint64_t link, std::string debug) {
    end_link(*link_parts, *loop_context, link, SendFailed{std::move(debug)});
  };
  parts.sender.release = [loop_context](hub::HubSender sender) {
    asio::post(*loop_context, [dropped = std::move(sender)] {});
  };
  asio::co_spawn(executors.network, sending_task(parts.sender, *parts.send_source, parts.sends, log),
                 [link_parts, loop_context](std::exception_ptr thrown, FatalFailure failure) {
                   rethrow_task_failure(thrown);
                   end_link(*link_parts, *loop_context, link_parts->end.link(), std::move(failure));
                 });

  parts.watchdog.emplace(executors.workers, kWatchdogLimit, [link_parts, loop_context] {
    end_link(*link_parts, *loop_context, link_parts->end.link(), WatchdogExpired{});
  });
  co_return std::nullopt;
}

}  // namespace

bool EndLatch::record(std::uint64_t link, LinkEnd end) {
  std::lock_guard lock(mutex_);
  if (link != link_ || end_) return false;
  end_ = std::move(end);
  recorded_.store(true, std::memory_order_release);
  return true;
}

LinkEnd EndLatch::end() const {
  std::lock_guard lock(mutex_);
  return end_.value_or(FatalFailure::missing());
}

std::uint64_t EndLatch::link() const {
  std::lock_guard lock(mutex_);
  return link_;
}

std::uint64_t EndLatch::next_link() {
  std::lock_guard lock(mutex_);
  end_.reset();
  recorded_.store(false, std::memory_order_release);
  return ++link_;
}

asio::awaitable<LinkEnd> run_bridge(Executors executors, HubSettings settings, Adapter& adapter, Logger& log,
                                    LinkParts& parts) {
  auto urls = hub::build_hub_urls(settings.address);
  if (!urls) co_return FatalFailure::unexpected(std::string(hub::to_string(urls.error())));
  const std::string hub_address = urls->socket.redacted_authority();

  // Peers that start with the node are connected before the hub's first frame.
  bool endpoints_open = false;
  if (settings.wait_for_hub || settings.reconnect) {
    if (auto failed = co_await open_endpoints(executors, adapter, log, parts, hub_address)) co_return *failed;
    endpoints_open = true;
  }

  for (bool first = true;; first = false) {
    std::optional<hub::Info> info;
    if (first && !settings.wait_for_hub) {
      auto answered = co_await hub::query_hub_info(executors.workers, urls->info, log);
      if (!answered) co_return FatalFailure::hub_info(std::move(answered).error().debug);
      info = std::move(answered).value();
    } else {
      info = co_await hub::wait_for_hub_info(executors.workers, urls->info, log);
    }
    // The link's reads run on this thread, the loop's own: a message the loop receives
    // crosses no thread. The sending task writes its frames from its worker, straight
    // into the socket (hub/ws/link_socket.hpp).
    auto [opened_sender, receiver] = co_await hub::open_hub_socket(executors.main, urls->socket, log);
    const std::uint64_t link = parts.end.next_link();
    parts.receiver.emplace(std::move(receiver));
    LinkParts* const link_parts = &parts;
    asio::post(executors.network, [link_parts, link, sender = std::move(opened_sender)]() mutable {
      link_parts->sender.next.emplace(std::move(sender));
      link_parts->sender.next_link = link;
    });
    parts.board.open(std::move(*info));
    if (!endpoints_open) {
      if (auto failed = co_await open_endpoints(executors, adapter, log, parts, hub_address)) co_return *failed;
      endpoints_open = true;
    }

    // The loop: each item in turn, on this thread, as the link hands it over; the
    // watchdog times each wait for the next one.
    asio::io_context& loop_context = executors.main;
    LinkWatchdog& watchdog = *parts.watchdog;
    watchdog.wait_started();
    co_await hub::relay_from_hub(*parts.receiver, [&](const HubItem& item) {
      watchdog.wait_ended();
      // Ended elsewhere: what the dropped link still hands over is not the hub's.
      if (parts.end.recorded()) return false;
      if (auto handled = handle_hub_item(item, *parts.frames, parts.hub_items, log); !handled) {
        const bool go_on =
            std::visit(Overloaded{
                           [&](const ErrorValue& error) {
                             TESSEL_ERROR(log, "Error handling websocket message: " + full_report(error));
                             return true;
                           },
                           [&](const PortError& failed) {
                             end_link(parts, loop_context, link, FatalFailure::unexpected(failed.debug));
                             return false;
                           },
                       },
                       handled.error());
        if (!go_on) return false;
      }
      // Once the stream has ended every further receive gives its end at once.
      if (item.kind == HubItem::Kind::End) {
        end_link(parts, loop_context, link, StreamEnded{});
        return false;
      }
      if (item.kind == HubItem::Kind::Error) {
        end_link(parts, loop_context, link, ReceiveFailed{});
        return false;
      }
      watchdog.wait_started();
      return true;
    });

    LinkEnd end = parts.end.end();
    if (!settings.reconnect || std::holds_alternative<FatalFailure>(end)) co_return end;
    parts.board.set(LinkState::Reconnecting);
    asio::post(executors.network, [link_parts, link] { link_parts->sender.lost_link = link; });
    TESSEL_WARN(log, lost_line(end));
  }
}

}  // namespace tessel::bridge
