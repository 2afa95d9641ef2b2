// Any bytes from the hub, arriving in any pieces, with the client's writes taken
// in any pieces: the link's relay hands over exactly what Beast alone makes of
// them: the same items (messages, pings, pongs, the close), in the same order,
// with the same error or end. Both read the same bytes through an in-memory
// transport, after a real handshake.
//
// Input: byte 0, how much of one write the client's side takes at a time (0: all
// of it); byte 1, how many piece sizes follow (modulo 8), each two bytes (big
// endian, modulo 512); the rest is what the hub sends after its upgrade reply.
// The pieces cut the reply and the stream together; what they leave is one piece.
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/ws/error_text.hpp"
#include "hub/ws/relay.hpp"
#include "hub/ws/test/beast_control_items.hpp"
#include "hub/ws/test/memory_transport.hpp"

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tessel::hub::HubItem;
using tessel::hub::testing::MemoryHub;
using tessel::hub::testing::MemoryTransport;
using Kind = HubItem::Kind;

constexpr std::size_t kMostItems = 64;

struct Item {
  Kind kind;
  std::string content;  // payload, text, close reason or error
  std::optional<std::uint16_t> close_code;
  bool operator==(const Item&) const = default;
};

Item summarise(const HubItem& item) {
  switch (item.kind) {
    case Kind::Binary:
    case Kind::Ping:
    case Kind::Pong:
      return {item.kind, std::string(item.payload.begin(), item.payload.end()), {}};
    default:
      return {item.kind, item.text, item.close_code};
  }
}

MemoryHub hub_for(const std::uint8_t* data, std::size_t size) {
  MemoryHub hub;
  std::size_t at = 0;
  if (at < size && data[at] != 0) hub.write_piece = data[at];
  ++at;
  const std::size_t cuts = at < size ? data[at] % 8 : 0;
  ++at;
  for (std::size_t i = 0; i < cuts && at + 1 < size; ++i, at += 2) {
    hub.piece_sizes.push_back(((std::size_t{data[at]} << 8) | data[at + 1]) % 512);
  }
  if (at < size) hub.stream.assign(reinterpret_cast<const char*>(data + at), size - at);
  return hub;
}

struct RelayFinished final : tessel::hub::RelayDone {
  void post() override {}
};

/// One context for every run: making one (its reactor, timer and wake-up
/// descriptors) costs more than a run. Each run leaves it with nothing to do.
net::io_context& context() {
  static net::io_context io(1);
  io.restart();
  return io;
}

/// The link's relay over the hub's bytes.
std::vector<Item> with_relay(MemoryHub hub) {
  net::io_context& io = context();
  std::vector<Item> items;
  auto link = std::make_shared<tessel::hub::Link<MemoryTransport>>(io.get_executor(), io.get_executor(), hub);
  link->prepare_handshake();
  websocket::response_type answer;
  link->socket.async_handshake(answer, "hub", "/orv-bridge", [&](error_code ec) {
    if (ec) {
      items.push_back({Kind::Error, "handshake: " + tessel::hub::describe_error(ec), {}});
      return;
    }
    link->finish_opening();
    link->start_relay(
        [&](const HubItem& item) {
          items.push_back(summarise(item));
          return items.size() < kMostItems;
        },
        std::make_unique<RelayFinished>());
  });
  io.run();
  return items;
}

/// Beast alone over the same bytes, reading as the node's link did before its relay.
std::vector<Item> with_beast(MemoryHub hub) {
  net::io_context& io = context();
  std::vector<Item> items;
  websocket::stream<MemoryTransport> ws(io.get_executor(), hub);
  ws.read_message_max(tessel::hub::kMaxIncomingMessage);
  tessel::hub::testing::record_control_frames(ws, items);
  boost::beast::flat_buffer buffer;
  std::function<void()> read_next = [&] {
    if (items.size() >= kMostItems) return;
    ws.async_read(buffer, [&](error_code ec, std::size_t) {
      if (ec == websocket::error::closed) {
        items.push_back({Kind::End, {}, {}});
        return;
      }
      if (ec) {
        items.push_back({Kind::Error, tessel::hub::describe_error(ec), {}});
        items.push_back({Kind::End, {}, {}});
        return;
      }
      const auto* bytes = static_cast<const char*>(buffer.cdata().data());
      items.push_back({ws.got_text() ? Kind::Text : Kind::Binary, std::string(bytes, buffer.size()), {}});
      buffer.consume(buffer.size());
      read_next();
    });
  };
  websocket::response_type answer;
  ws.async_handshake(answer, "hub", "/orv-bridge", [&](error_code ec) {
    if (ec) {
      items.push_back({Kind::Error, "handshake: " + tessel::hub::describe_error(ec), {}});
      return;
    }
    read_next();
  });
  io.run();
  return items;
}

void show(const char* who, const std::vector<Item>& items) {
  std::fprintf(stderr, "%s:\n", who);
  for (const auto& item : items) {
    std::fprintf(stderr, "  kind %d, %zu bytes, code %d: ", static_cast<int>(item.kind), item.content.size(),
                 item.close_code ? *item.close_code : -1);
    for (std::size_t i = 0; i < item.content.size() && i < 64; ++i)
      std::fprintf(stderr, "%02x", static_cast<unsigned>(static_cast<unsigned char>(item.content[i])));
    std::fprintf(stderr, "\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const MemoryHub hub = hub_for(data, size);
  auto by_relay = with_relay(hub);
  auto by_beast = with_beast(hub);
  // Control frames reported during a read may run past the cap on either side.
  if (by_relay.size() > kMostItems) by_relay.resize(kMostItems);
  if (by_beast.size() > kMostItems) by_beast.resize(kMostItems);
  if (by_relay != by_beast) {
    show("relay", by_relay);
    show("beast alone", by_beast);
    std::abort();
  }
  return 0;
}
