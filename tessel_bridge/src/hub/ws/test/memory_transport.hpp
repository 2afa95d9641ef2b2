// A transport for the link with no socket under it: the hub's bytes come from
// memory in pieces of a chosen size, one piece arriving per wait, and the client's
// writes go to a string, as much of each as the "kernel" is set to take. Every
// operation completes at once (posted), so a run ends when the context runs dry.
// For the relay's tests and fuzz target: the relay over a LinkStream of it, and
// Beast alone over a plain websocket::stream of it, see the same bytes.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::hub::testing {

/// The far end: what the hub sends, and what it got.
struct MemoryHub {
  /// The upgrade reply is made from the client's request when the first read
  /// comes, and sent before `stream` (both cut as `piece_sizes` says).
  bool reply_to_upgrade = true;
  std::string stream;
  /// Sizes of the pieces in which the reply and the stream arrive, in order; what
  /// they leave arrives in one last piece.
  std::vector<std::size_t> piece_sizes;
  /// How much of one write the client's side takes at a time.
  std::size_t write_piece = std::numeric_limits<std::size_t>::max();

  std::string written;  ///< all the client wrote

  // State of the run.
  bool started = false;
  std::deque<std::string> pieces;  // still to arrive
  std::string current;             // arrived, not yet read
  bool ended = false;              // the end of the stream arrived
  bool closed = false;

  /// The next piece arrives (or the end, once there is none).
  void arrive() {
    if (!started) start();
    if (!current.empty()) return;
    if (pieces.empty()) {
      ended = true;
      return;
    }
    current = std::move(pieces.front());
    pieces.pop_front();
  }

 private:
  void start() {
    started = true;
    std::string all = (reply_to_upgrade ? upgrade_reply(written) : std::string()) + stream;
    std::size_t at = 0;
    for (const std::size_t size : piece_sizes) {
      if (at >= all.size()) break;
      const std::size_t take = std::min(size, all.size() - at);
      if (take == 0) continue;
      pieces.push_back(all.substr(at, take));
      at += take;
    }
    if (at < all.size()) pieces.push_back(all.substr(at));
  }

  static std::string upgrade_reply(const std::string& request) {
    constexpr std::string_view kKeyField = "Sec-WebSocket-Key: ";
    const auto found = request.find(kKeyField);
    if (found == std::string::npos) return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    const auto at = found + kKeyField.size();
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, request.substr(at, request.find("\r\n", at) - at));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(accept.data(), accept.size()) + "\r\n\r\n";
  }
};

class MemoryTransport {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  MemoryTransport(const executor_type& executor, MemoryHub& hub) : executor_(executor), hub_(&hub) {}

  executor_type get_executor() noexcept { return executor_; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    boost::asio::post(executor_, [this, buffers, handler = std::forward<Handler>(handler)]() mutable {
      if (hub_->closed) return handler(boost::asio::error::bad_descriptor, 0);
      hub_->arrive();
      boost::system::error_code ec;
      const std::size_t got = take(buffers, ec);
      handler(got == 0 && !ec && boost::asio::buffer_size(buffers) > 0 ? boost::asio::error::eof : ec, got);
    });
  }

  template <class Handler>
  void async_wait_readable(Handler&& handler) {
    boost::asio::post(executor_, [this, handler = std::forward<Handler>(handler)]() mutable {
      if (hub_->closed) return handler(boost::asio::error::bad_descriptor);
      hub_->arrive();
      handler(boost::system::error_code{});
    });
  }

  std::size_t read_now(boost::asio::mutable_buffer into, boost::system::error_code& ec) {
    if (hub_->closed) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    return take(into, ec);
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    boost::system::error_code ec;
    const std::size_t wrote = write_now_all(buffers, ec);
    boost::asio::post(executor_,
                      [handler = std::forward<Handler>(handler), ec, wrote]() mutable { handler(ec, wrote); });
  }

  std::size_t write_now(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
    return write_now_all(bytes, ec);
  }

  void shutdown_send(boost::system::error_code&) {}
  void close(boost::system::error_code&) { hub_->closed = true; }

 private:
  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (hub_->current.empty()) {
      if (hub_->ended) ec = boost::asio::error::eof;
      return 0;
    }
    const std::size_t got = boost::asio::buffer_copy(buffers, boost::asio::buffer(hub_->current));
    hub_->current.erase(0, got);
    return got;
  }

  template <class ConstBuffers>
  std::size_t write_now_all(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (hub_->closed) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    std::size_t left = hub_->write_piece;
    std::size_t wrote = 0;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && left > 0; ++it) {
      const boost::asio::const_buffer piece(*it);
      const std::size_t take = std::min(left, piece.size());
      hub_->written.append(static_cast<const char*>(piece.data()), take);
      wrote += take;
      left -= take;
    }
    return wrote;
  }

  executor_type executor_;
  MemoryHub* hub_;
};

// The closing handshake's teardown: the client's side closes at once.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, MemoryTransport& transport, TeardownHandler&& handler) {
  boost::system::error_code ec;
  transport.close(ec);
  boost::asio::post(transport.get_executor(), [handler = std::forward<TeardownHandler>(handler)]() mutable {
    handler(boost::system::error_code{});
  });
}

inline void teardown(boost::beast::role_type, MemoryTransport& transport, boost::system::error_code& ec) {
  transport.close(ec);
}

// What Beast closes when a timeout expires (none is set here).
inline void beast_close_socket(MemoryTransport& transport) {
  boost::system::error_code ignored;
  transport.close(ignored);
}

}  // namespace tessel::hub::testing
