// The TCP socket under the link, as LinkStream uses it: Asio's asynchronous reads,
// waits and writes, and the two system calls that never wait (a read of what the
// kernel holds, the sender's direct write from any thread).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace tessel::hub {

class TcpTransport {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;

  explicit TcpTransport(const executor_type& executor) : socket_(executor) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  /// Connecting, options and closing; Beast's lowest layer.
  socket_type& next_layer() noexcept { return socket_; }
  const socket_type& next_layer() const noexcept { return socket_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }
  /// Completes once there is something to read.
  template <class Handler>
  void async_wait_readable(Handler&& handler) {
    socket_.async_wait(socket_type::wait_read, std::forward<Handler>(handler));
  }

  /// What the kernel holds now, without waiting: 0 with no error when it holds
  /// nothing, eof once the peer has closed.
  std::size_t read_now(boost::asio::mutable_buffer into, boost::system::error_code& ec);
  /// Any thread: what the kernel takes of `bytes` now, without waiting; on the
  /// descriptor, not the socket object, which belongs to the socket's thread.
  std::size_t write_now(boost::asio::const_buffer bytes, boost::system::error_code& ec);

  void shutdown_send(boost::system::error_code& ec) { socket_.shutdown(socket_type::shutdown_send, ec); }
  void close(boost::system::error_code& ec) { socket_.close(ec); }

 private:
  socket_type socket_;
};

// The WebSocket's closing handshake ends with the socket's own teardown.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TcpTransport& transport, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, transport.next_layer(), std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, TcpTransport& transport, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, transport.next_layer(), ec);
}

}  // namespace tessel::hub
