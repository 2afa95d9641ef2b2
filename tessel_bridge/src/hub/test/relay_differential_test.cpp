// The link's relay takes the frames it knows itself and leaves the rest to Beast.
// Whatever a hub sends, the node must see what Beast alone would have made of the
// same bytes: the same items, in the same order, with the same error at the end.
// Streams are built from frames of every kind, good and bad, sent in pieces that
// split frames anywhere, and compared against a plain Beast client reading them.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <iomanip>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "connection_test_hub.hpp"
#include "hub/connection.hpp"
#include "hub/ws/test/beast_control_items.hpp"

namespace tessel::hub {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Kind = HubItem::Kind;
using boost::system::error_code;

constexpr std::size_t kMaxMessage = 64 * 1024;  // the node's limit
constexpr std::size_t kMostItems = 64;

// The node's words for a read error.
std::string describe(const error_code& ec) {
  return "Error { category: \"" + std::string(ec.category().name()) + "\", code: " + std::to_string(ec.value()) +
         ", message: \"" + ec.message() + "\" }";
}

/// Beast alone, reading as the node's link did before its relay: every message,
/// ping, pong and close as an item, then the end or the error and the end.
net::awaitable<std::vector<Received>> read_with_beast(std::uint16_t port) {
  websocket::stream<tcp::socket> ws(co_await net::this_coro::executor);
  co_await ws.next_layer().async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
  ws.read_message_max(kMaxMessage);
  std::vector<Received> items;
  record_control_frames(ws, items);
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/orv-bridge", net::use_awaitable);
  beast::flat_buffer buffer;
  while (items.size() < kMostItems) {
    error_code ec;
    co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    if (ec == websocket::error::closed) break;
    if (ec) {
      items.push_back({Kind::Error, describe(ec), {}});
      break;
    }
    items.push_back({ws.got_text() ? Kind::Text : Kind::Binary, beast::buffers_to_string(buffer.data()), {}});
    buffer.consume(buffer.size());
  }
  items.push_back({Kind::End, {}, {}});
  co_return items;
}

net::awaitable<std::vector<Received>> read_with_node(const HubUrls& urls, RecordingLogger& log, net::io_context& io) {
  auto [sender, receiver] = co_await open_hub_socket(io, urls.socket, log);
  std::vector<Received> items;
  while (items.size() <= kMostItems) {
    items.push_back(summarise(co_await receive_from_hub(receiver)));
    if (items.back().kind == Kind::End) break;
  }
  co_return items;
}

/// Frames of every kind a hub might send, right or wrong.
class StreamMaker {
 public:
  explicit StreamMaker(std::uint32_t seed) : rng_(seed) {}

  std::string stream() {
    std::string bytes;
    const int frames = pick(1, 8);
    for (int i = 0; i < frames; ++i) bytes += frame();
    // A stream may stop in the middle of a frame.
    if (pick(0, 4) == 0 && !bytes.empty()) bytes.resize(size(0, bytes.size() - 1));
    return bytes;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  std::size_t size(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng_);
  }

  std::string bytes(std::size_t count) {
    std::string out(count, '\0');
    for (auto& c : out) c = static_cast<char>(pick(0, 255));
    return out;
  }

  /// A frame head with any length form: shortest, 16-bit or 64-bit, even where not the shortest.
  static std::string head(std::uint8_t first_byte, std::size_t size, int length_form, bool masked) {
    std::string out(1, static_cast<char>(first_byte));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (length_form == 0 && size < 126) {
      out += static_cast<char>(mask_bit | static_cast<char>(size));
    } else if (length_form <= 1 && size <= 0xFFFF) {
      out += static_cast<char>(mask_bit | 126);
      out += static_cast<char>(size >> 8);
      out += static_cast<char>(size & 0xFF);
    } else {
      out += static_cast<char>(mask_bit | 127);
      for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF);
    }
    if (masked) out += "\x01\x02\x03\x04";
    return out;
  }

  std::string frame() {
    const int kind = pick(0, 99);
    if (kind < 40) return server_frame(0x82, bytes(size(0, 300)));                   // a whole binary message
    if (kind < 48) return server_frame(0x89, bytes(size(0, 20)));                    // ping
    if (kind < 52) return server_frame(0x8A, bytes(size(0, 20)));                    // pong
    if (kind < 56) return server_frame(0x81, "text " + std::to_string(pick(0, 9)));  // valid text
    if (kind < 58) return server_frame(0x81, "\xC3\x28");                            // text that is not UTF-8
    if (kind < 63) {  // a message in pieces, a ping between
      std::string out = server_frame(0x02, bytes(size(0, 40)));
      if (pick(0, 1) == 0) out += server_frame(0x89, "mid");
      return out + server_frame(0x80, bytes(size(0, 40)));
    }
    if (kind < 66) return server_frame(0x80, bytes(3));                            // continuation alone
    if (kind < 70) return server_frame(0x88, std::string("\x03\xE8", 2) + "bye");  // close
    if (kind < 72) return server_frame(0x88, std::string("\x03", 1));              // close of one byte
    if (kind < 74) return head(0x82, 5, 0, true) + bytes(5);                       // masked
    if (kind < 76) return server_frame(static_cast<std::uint8_t>(0x82 | (0x10 << pick(0, 2))), bytes(4));  // RSV
    if (kind < 78) return server_frame(static_cast<std::uint8_t>(0x80 | pick(3, 7)), bytes(2));  // reserved opcode
    if (kind < 80) return server_frame(0x89, bytes(size(126, 130)));                             // ping too long
    if (kind < 82) return server_frame(0x09, "p");                                               // ping in pieces
    if (kind < 88) return head(0x82, size(0, 200), pick(1, 2), false);  // a head alone: what follows is its payload
    if (kind < 94) {                                                    // any length form
      const std::size_t length = size(0, 300);
      return head(0x82, length, pick(0, 2), false) + bytes(length);
    }
    if (kind < 96) return server_frame(0x82, bytes(kMaxMessage - 10));  // near the limit
    return head(0x82, kMaxMessage + 1, 2, false) + bytes(100);          // beyond the limit
  }

  std::mt19937 rng_;
};

std::string hex(const std::string& bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 400); ++i) {
    out << std::hex << std::setw(2) << std::setfill('0') << (static_cast<unsigned>(bytes[i]) & 0xFF);
  }
  return out.str();
}

TEST(RelayAgainstBeast, SeesWhatBeastAloneSeesInAnyStream) {
  std::mutex mutex;
  std::string stream;             // what the hub sends this round, after its reply
  std::vector<std::size_t> cuts;  // where the hub pauses between writes
  TestHub hub([&](tcp::socket socket) -> net::awaitable<void> {
    std::string bytes;
    std::vector<std::size_t> pauses;
    {
      std::lock_guard lock(mutex);
      bytes = stream;
      pauses = cuts;
    }
    bytes = upgrade_reply(co_await read_request_head(socket)) + bytes;
    std::size_t written = 0;
    net::steady_timer timer(co_await net::this_coro::executor);
    for (const std::size_t cut : pauses) {
      if (cut <= written || cut >= bytes.size()) continue;
      co_await net::async_write(socket, net::buffer(bytes.data() + written, cut - written), net::use_awaitable);
      written = cut;
      timer.expires_after(2ms);
      co_await timer.async_wait(net::use_awaitable);
    }
    error_code ec;
    co_await net::async_write(socket, net::buffer(bytes.data() + written, bytes.size() - written),
                              net::redirect_error(net::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Takes what the client writes (pongs, its close) until it hangs up.
    char sink[4096];
    while (!ec) co_await socket.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
  });
  const auto urls = build_hub_urls(hub.address()).value();
  RecordingLogger log;
  NodeContexts node;

  StreamMaker maker(20261213);
  std::mt19937 cutter(7);
  for (int round = 0; round < 150; ++round) {
    {
      std::lock_guard lock(mutex);
      stream = maker.stream();
      cuts.clear();
      const std::size_t reply_and_stream = stream.size() + 160;  // the reply is about this long
      for (int i = 0; i < 3; ++i)
        cuts.push_back(std::uniform_int_distribution<std::size_t>(1, reply_and_stream)(cutter));
      std::sort(cuts.begin(), cuts.end());
    }
    auto by_beast = node.on_workers(read_with_beast(hub.port()));
    const auto expected = get_within(by_beast, 10s);
    auto by_node = node.on_main(read_with_node(urls, log, node.main));
    const auto got = get_within(by_node, 10s);
    ASSERT_EQ(got, expected) << "round " << round << ", stream " << hex(stream);
  }
}

}  // namespace
}  // namespace tessel::hub
