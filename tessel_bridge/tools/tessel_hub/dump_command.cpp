#include "dump_command.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <variant>

#include "base/overloaded.hpp"
#include "base/task_failure.hpp"
#include "base/utf8.hpp"
#include "bridge/hub_items.hpp"
#include "console.hpp"
#include "frame_text.hpp"
#include "hub/schema.hpp"
#include "hub_link.hpp"

namespace tessel::hub_tool {
namespace {

std::string close_notice(const hub::HubItem& item) {
  std::string notice = "the hub closed the link";
  if (item.close_code) notice += " with code " + std::to_string(*item.close_code);
  if (!item.text.empty()) notice += ": " + quote_literal(item.text);
  return notice;
}

}  // namespace

ItemOutput describe_item(const hub::HubItem& item, std::chrono::system_clock::time_point received) {
  // Sorted and named as the bridge sorts and names them, so that the dump and the
  // node's log say the same of the same traffic.
  bridge::DecodedPayload decoded;
  return std::visit(
      Overloaded{
          [&](const bridge::sorted::Frame& message) { return ItemOutput{.line = dump_line(received, message.frame)}; },
          [](const bridge::sorted::Loss& message) { return ItemOutput{.notice = bridge::loss_line(message.loss)}; },
          [](const bridge::sorted::Empty&) { return ItemOutput{.notice = std::string(bridge::kEmptyMessageLine)}; },
          [](const bridge::sorted::Undecodable& message) {
            return ItemOutput{.notice = bridge::undecodable_line(message.error)};
          },
          [](const bridge::sorted::PeerText& message) {
            return ItemOutput{.notice = bridge::peer_text_line(message.text)};
          },
          [](const bridge::sorted::ReceiveError& message) {
            return ItemOutput{.notice = bridge::receive_error_line(message.debug), .ended = true};
          },
          [](const bridge::sorted::StreamEnd&) {
            return ItemOutput{.notice = std::string("the link to the hub ended"), .ended = true};
          },
          [](const bridge::sorted::Control& control) {
            // Pings and pongs are the WebSocket layer's business; a close is the hub's word.
            if (control.item.kind != hub::HubItem::Kind::Close) return ItemOutput{};
            return ItemOutput{.notice = close_notice(control.item)};
          },
      },
      bridge::sort_hub_item(item, decoded));
}

boost::asio::awaitable<int> run_dump(boost::asio::io_context& io, const DumpCommand& command, Logger& log) {
  auto link = co_await connect_to_hub(io, command.hub, log);
  if (!link) co_return 1;

  // Ctrl-C and SIGTERM are the normal end: the link is closed in order, which ends
  // the items the loop below waits for, and the loop waits for the close. (Before
  // the link is open they end the process as usual.) The handler may run after
  // the dump has returned: what it reads is shared, and `leaving` tells it to go.
  struct Interruption {
    explicit Interruption(boost::asio::io_context& io) : close_done(io, boost::asio::steady_timer::time_point::max()) {}
    bool leaving = false;
    bool interrupted = false;
    bool closed = false;
    boost::asio::steady_timer close_done;
  };
  auto stop = std::make_shared<Interruption>(io);
  const auto leave = [](Interruption* state) { state->leaving = true; };
  const std::unique_ptr<Interruption, decltype(leave)> leaving_on_return(stop.get(), leave);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([stop, &io, &sender = link->sender](const boost::system::error_code& ec, int) {
    if (ec || stop->leaving) return;
    stop->interrupted = stop->leaving = true;
    boost::asio::co_spawn(io, hub::close_hub_socket(sender, kCloseLimit), [stop](std::exception_ptr failure) {
      stop->closed = true;
      stop->close_done.cancel();
      rethrow_task_failure(failure);
    });
  });

  std::uint64_t printed = 0;
  while (!stop->interrupted && (!command.count || printed < *command.count)) {
    const hub::HubItem item = co_await hub::receive_from_hub(link->receiver);
    if (stop->interrupted) break;
    const ItemOutput output = describe_item(item, std::chrono::system_clock::now());
    if (output.notice) print_error(*output.notice);
    if (output.ended) co_return 1;
    if (output.line) {
      print_line(*output.line);
      ++printed;
    }
  }
  // Tell the hub we are leaving, with nothing more taken from the link; after
  // Ctrl-C the close is under way already.
  { hub::HubReceiver done = std::move(link->receiver); }
  if (!stop->interrupted) {
    stop->leaving = true;
    co_await hub::close_hub_socket(link->sender, kCloseLimit);
  } else if (!stop->closed) {
    boost::system::error_code ignored;
    co_await stop->close_done.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  co_return 0;
}

}  // namespace tessel::hub_tool
