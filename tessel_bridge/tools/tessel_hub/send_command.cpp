#include "send_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

}  // namespace

boost::asio::awaitable<int> run_send(boost::asio::io_context& io, const SendCommand& command, Logger& log) {
  auto link = co_await connect_to_hub(io, command.hub, log);
  if (!link) co_return 1;
  boost::asio::co_spawn(io, drain(std::move(link->receiver)), boost::asio::detached);
  hub::HubSender& sender = link->sender;

  int status = 0;
  if (!command.from_stdin) {
    for (const hub::OrvStdCanMsg& frame : command.frames) {
      if (!co_await send_one(sender, frame)) co_return 1;
    }
  } else {
    StdinLines lines;
    for (std::uint64_t number = 1;; ++number) {
      const std::optional<std::string> line = co_await lines.next();
      if (!line) break;
      auto frame = parse_send_line(*line);
      if (!frame) {
        print_error("standard input, line " + std::to_string(number) + ": " + frame.error());
        status = 2;
        break;
      }
      if (*frame && !co_await send_one(sender, **frame)) co_return 1;
    }
  }
  co_await hub::close_hub_socket(sender, kCloseLimit);
  co_return status;
}

}  // namespace tessel::hub_tool
