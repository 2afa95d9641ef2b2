// A hub stand-in for the connection tests: a TCP server on 127.0.0.1 with its
// own thread, serving every accepted connection with a scripted session, and
// the node's two contexts (main + workers) on real threads.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/test/recording_logger.hpp"
#include "hub/connection.hpp"

namespace tessel::hub::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

class TestHub {
 public:
  using Session = std::function<net::awaitable<void>(tcp::socket)>;
  /// Port 0 picks a free one.
  explicit TestHub(Session session, std::uint16_t port = 0);
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  std::uint16_t port() const { return port_; }
  /// "127.0.0.1:<port>", as the node's can_hub_addr would carry it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  net::awaitable<void> accept_loop();
  net::io_context io_;
  tcp::acceptor acceptor_;
  Session session_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

/// A received item as the tests compare it.
struct Received {
  HubItem::Kind kind;
  std::string content;  // payload, text, close reason or error
  std::optional<std::uint16_t> close_code;
  bool operator==(const Received&) const = default;
};

/// The kind and the content; a long content by its size alone.
std::ostream& operator<<(std::ostream& os, const Received& r);

Received summarise(const HubItem& item);

/// A port on 127.0.0.1 where nothing listens (until a TestHub takes it).
std::uint16_t free_port();

/// Reads one HTTP request head from a raw socket (up to the empty line).
net::awaitable<std::string> read_request_head(tcp::socket& socket);

/// The 101 reply that accepts the upgrade request whose head is `request_head`,
/// written by hand, for hubs that write their frames byte for byte.
std::string upgrade_reply(const std::string& request_head);

/// An unmasked frame as a hub writes it, its length in the shortest form.
std::string server_frame(std::uint8_t first_byte, const std::string& payload);

/// Reads the upgrade request, stores it in `seen`, and completes the handshake.
net::awaitable<WebSocket> accept_websocket(tcp::socket socket, Request& seen);

using ::tessel::testing::RecordingLogger;

/// The node's executors: the main thread's context and a worker context run by
/// one thread, as the node's network context is (the socket relies on it). Declare it after everything its coroutines
/// refer to, and let every operation that spans both contexts finish before it goes.
class NodeContexts {
 public:
  NodeContexts();
  ~NodeContexts();
  net::io_context main;
  net::io_context workers;

  // co_spawn needs a default-constructible result; the node's results are not.
  template <class T>
  std::future<std::optional<T>> on_main(net::awaitable<T> task) {
    return net::co_spawn(main, wrap(std::move(task)), net::use_future);
  }
  template <class T>
  std::future<std::optional<T>> on_workers(net::awaitable<T> task) {
    return net::co_spawn(workers, wrap(std::move(task)), net::use_future);
  }

 private:
  template <class T>
  static net::awaitable<std::optional<T>> wrap(net::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  net::executor_work_guard<net::io_context::executor_type> main_guard_;
  net::executor_work_guard<net::io_context::executor_type> worker_guard_;
  std::vector<std::thread> threads_;
};

/// The future's value, or a test failure when it is not there within `limit`.
template <class T>
T get_within(std::future<std::optional<T>>& future, Clock::duration limit) {
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not complete");
  return std::move(*future.get());
}

}  // namespace tessel::hub::testing
