#include "dump_command.hpp"

#include <variant>

#include "base/utf8.hpp"
#include "console.hpp"
#include "frame_text.hpp"
#include "hub/schema.hpp"
#include "hub_link.hpp"

namespace tessel::hub_tool {
namespace {

ItemOutput describe_binary(const std::vector<std::uint8_t>& payload, std::chrono::system_clock::time_point received) {
  auto decoded = hub::decode_bridge_message(payload);
  if (!decoded) return {.notice = "Error decoding message: " + decoded.error().debug()};
  const auto& message = decoded->msg;
  if (const auto* frame = std::get_if<hub::OrvStdCanMsg>(&message)) return {.line = dump_line(received, *frame)};
  if (const auto* loss = std::get_if<hub::LossIndication>(&message)) {
    return {.notice = "Received loss indication: " + hub::debug_form(*loss)};
  }
  return {.notice = "Received empty message from peer"};
}

std::string close_notice(const hub::HubItem& item) {
  std::string notice = "the hub closed the link";
  if (item.close_code) notice += " with code " + std::to_string(*item.close_code);
  if (!item.text.empty()) notice += ": " + quote_literal(item.text);
  return notice;
}

}  // namespace

ItemOutput describe_item(const hub::HubItem& item, std::chrono::system_clock::time_point received) {
  using Kind = hub::HubItem::Kind;
  switch (item.kind) {
    case Kind::Binary:
      return describe_binary(item.payload, received);
    case Kind::Text:
      return {.notice = "Peer said " + escape_controls(item.text)};
    case Kind::Close:
      return {.notice = close_notice(item)};
    case Kind::Error:
      return {.notice = "Error receiving message from websocket: " + escape_controls(item.text), .ended = true};
    case Kind::End:
      return {.notice = std::string("the link to the hub ended"), .ended = true};
    case Kind::Ping:
    case Kind::Pong:
      break;
  }
  return {};
}

boost::asio::awaitable<int> run_dump(boost::asio::io_context& io, const DumpCommand& command, Logger& log) {
  auto link = co_await connect_to_hub(io, command.hub, log);
  if (!link) co_return 1;
  std::uint64_t printed = 0;
  while (!command.count || printed < *command.count) {
    const hub::HubItem item = co_await hub::receive_from_hub(link->receiver);
    const ItemOutput output = describe_item(item, std::chrono::system_clock::now());
    if (output.notice) print_error(*output.notice);
    if (output.ended) co_return 1;
    if (output.line) {
      print_line(*output.line);
      ++printed;
    }
  }
  // Tell the hub we are leaving, with nothing more taken from the link.
  { hub::HubReceiver done = std::move(link->receiver); }
  co_await hub::close_hub_socket(link->sender, kCloseLimit);
  co_return 0;
}

}  // namespace tessel::hub_tool
