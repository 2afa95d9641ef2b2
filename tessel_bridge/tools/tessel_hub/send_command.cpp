#include "send_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/task_failure.hpp"
#include "base/utf8.hpp"
#include "console.hpp"
#include "dump_command.hpp"
#include "frame_text.hpp"
#include "hub_link.hpp"
#include "stdin_lines.hpp"

namespace tessel::hub_tool {
namespace {

/// Keeps reading the link while we send: the hub's pings are answered in the reads,
/// and a hub that sends traffic must not back up behind us.
boost::asio::awaitable<void> drain(hub::HubReceiver receiver) {
  for (;;) {
    const hub::HubItem item = co_await hub::receive_from_hub(receiver);
    if (item.kind == hub::HubItem::Kind::End) co_return;
    const ItemOutput output = describe_item(item, std::chrono::system_clock::now());
    if (output.notice && !output.ended) print_error(*output.notice);
    if (output.ended) co_return;
  }
}

boost::asio::awaitable<bool> send_one(hub::HubSender& sender, const hub::OrvStdCanMsg& frame) {
  // A named message: GCC 12 destroys a temporary in a co_await expression twice.
  const hub::CanBridgeMessage message{frame};
  auto sent = co_await hub::send_to_hub(sender, message);
  if (!sent) print_error("sending to the hub failed: " + escape_controls(sent.error()));
  co_return sent.ok();
}

/// 0 when every frame went out, 1 when the link failed, 2 at a bad input line.
boost::asio::awaitable<int> send_frames(hub::HubSender& sender, const SendCommand& command) {
  if (!command.from_stdin) {
    for (const hub::OrvStdCanMsg& frame : command.frames) {
      if (!co_await send_one(sender, frame)) co_return 1;
    }
    co_return 0;
  }
  StdinLines lines;
  for (std::uint64_t number = 1;; ++number) {
    const std::optional<std::string> line = co_await lines.next();
    if (!line) co_return 0;
    auto frame = parse_send_line(*line);
    if (!frame) {
      print_error("standard input, line " + std::to_string(number) + ": " + frame.error());
      co_return 2;
    }
    if (*frame && !co_await send_one(sender, **frame)) co_return 1;
  }
}

}  // namespace

boost::asio::awaitable<int> run_send(boost::asio::io_context& io, const SendCommand& command, Logger& log) {
  auto link = co_await connect_to_hub(io, command.hub, log);
  if (!link) co_return 1;
  // The drain ends once the link is closed, and is waited for: nothing of the link
  // outlives the command.
  boost::asio::steady_timer drained(io, boost::asio::steady_timer::time_point::max());
  bool drain_done = false;
  boost::asio::co_spawn(io, drain(std::move(link->receiver)), [&](std::exception_ptr failure) {
    drain_done = true;
    drained.cancel();
    rethrow_task_failure(failure);
  });

  const int status = co_await send_frames(link->sender, command);
  co_await hub::close_hub_socket(link->sender, kCloseLimit);
  if (!drain_done) {
    boost::system::error_code ignored;
    co_await drained.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  co_return status;
}

}  // namespace tessel::hub_tool
