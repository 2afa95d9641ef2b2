/*
 * Runs a loopback hub for connection tests on its own thread, plus helpers for WebSocket traffic
 * at the byte level. TestHub binds its acceptor, spawns its accept loop and then starts the
 * thread, and each accepted socket runs the scripted Session in its own coroutine on the hub's
 * context. upgrade_reply and server_frame let a session write the handshake and the frames by
 * hand, while accept_websocket leaves both to Beast. NodeContexts runs two contexts, each held
 * open by a work guard, on two threads until its destructor stops and joins them.
 */
#include "connection_test_hub.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

namespace tessel::hub::testing {

namespace beast = boost::beast;

TestHub::TestHub(Session session, std::uint16_t port)
    : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), port)), session_(std::move(session)) {
  // Read back from the bound socket, so a requested port of 0 yields the port the system chose.
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, so run() finds queued work at once instead of returning for
  // lack of it.
  net::co_spawn(io_, accept_loop(), net::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TestHub::~TestHub() {
  io_.stop();
  thread_.join();
}

net::awaitable<void> TestHub::accept_loop() {
  while (true) {
    auto socket = co_await acceptor_.async_accept(net::use_awaitable);
    ++accepted_;
    net::co_spawn(io_, session_(std::move(socket)), net::detached);
  }
}

std::uint16_t free_port() {
  net::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

net::awaitable<std::string> read_request_head(tcp::socket& socket) {
  std::string head;
  auto buffer = net::dynamic_buffer(head);
  // The read may pull bytes beyond the blank line into head; length ends just after the delimiter,
  // so resize drops anything past it.
  const auto length = co_await net::async_read_until(socket, buffer, "\r\n\r\n", net::use_awaitable);
  head.resize(length);
  co_return head;
}

std::ostream& operator<<(std::ostream& os, const Received& r) {
  static const char* const kNames[] = {"Binary", "Text", "Ping", "Pong", "Close", "Error", "End"};
  os << kNames[static_cast<int>(r.kind)] << "(";
  if (r.content.size() <= 160) {
    os << r.content;
  } else {
    os << r.content.size() << " bytes";
  }
  if (r.close_code) os << ", " << *r.close_code;
  return os << ")";
}

Received summarise(const HubItem& item) {
  using Kind = HubItem::Kind;
  // Binary, ping and pong items hold their bytes in payload, while text, close reasons and errors
  // hold theirs in text.
  const bool has_payload = item.kind == Kind::Binary || item.kind == Kind::Ping || item.kind == Kind::Pong;
  return Received{item.kind, has_payload ? std::string(item.payload.begin(), item.payload.end()) : item.text,
                  item.close_code};
}

std::string upgrade_reply(const std::string& request_head) {
  constexpr std::string_view kKeyField = "Sec-WebSocket-Key: ";
  const auto at = request_head.find(kKeyField) + kKeyField.size();
  beast::websocket::detail::sec_ws_accept_type accept;
  beast::websocket::detail::make_sec_ws_accept(accept, request_head.substr(at, request_head.find("\r\n", at) - at));
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

std::string server_frame(std::uint8_t first_byte, const std::string& payload) {
  std::string frame(1, static_cast<char>(first_byte));
  // Below 126 the length fits in the second byte; otherwise the second byte is 126 and 16
  // big-endian bits follow, so a 300-byte payload gives 7E 01 2C after the first byte.
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  return frame + payload;
}

net::awaitable<WebSocket> accept_websocket(tcp::socket socket, Request& seen) {
  WebSocket ws(std::move(socket));
  beast::flat_buffer buffer;
  // Read through the lowest layer so the request can be kept in seen; async_accept then answers
  // that already-read request.
  co_await beast::http::async_read(beast::get_lowest_layer(ws), buffer, seen, net::use_awaitable);
  co_await ws.async_accept(seen, net::use_awaitable);
  co_return ws;
}

NodeContexts::NodeContexts() : main_guard_(net::make_work_guard(main)), worker_guard_(net::make_work_guard(workers)) {
  threads_.emplace_back([this] { main.run(); });
  threads_.emplace_back([this] { workers.run(); });
}

NodeContexts::~NodeContexts() {
  main.stop();
  workers.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace tessel::hub::testing
