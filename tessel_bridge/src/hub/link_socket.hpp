// The TCP socket under the hub's WebSocket, with a second way in for the sender:
// a whole frame of its own goes straight into the kernel's buffer when nothing
// else is being written, without Beast's asynchronous write, its completion and
// their trips through the scheduler. Frames from both ways reach the wire whole:
// while Beast writes (a pong, the close, a message the direct way left to it) the
// direct way stands aside, and while the rest of a direct frame that the kernel
// took only in part is on its way, Beast's next write waits for it.
//
// Touched only on the socket's context, which one thread runs; the socket is in
// non-blocking mode once connected, so a direct write never waits.
#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace tessel::hub {

class LinkSocket {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  using next_layer_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;

  explicit LinkSocket(const executor_type& executor) : socket_(executor) {}
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  const next_layer_type& next_layer() const noexcept { return socket_; }

  template <class MutableBuffers, class ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    return socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  /// Beast's writes: they wait while the rest of a direct frame is on its way.
  template <class ConstBuffers, class WriteHandler>
  auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (rest_on_its_way_) {
            // Beast writes one thing at a time: at most one write waits here.
            deferred_ = std::make_unique<DeferredWrite<ConstBuffers, decltype(handler)>>(buffers, std::move(handler));
            return;
          }
          start_write(buffers, std::move(handler));
        },
        handler, buffers);
  }

  /// Whether a direct frame may go now: no write of Beast's and no rest of ours
  /// is under way.
  bool ready_for_direct_write() const { return !beast_writing_ && !rest_on_its_way_; }

  /// With ready_for_direct_write(): gives the kernel what it takes of `frame` at
  /// once, and the count (0 when its buffer is full). What is left must go through
  /// write_rest before anything else.
  std::size_t write_now(boost::asio::const_buffer frame, boost::system::error_code& ec);

  /// Writes the rest of a direct frame, holding Beast's writes back until it is out.
  boost::asio::awaitable<boost::system::error_code> write_rest(boost::asio::const_buffer rest);

 private:
  struct Deferred {
    virtual ~Deferred() = default;
    virtual void start(LinkSocket& socket) = 0;
  };

  template <class ConstBuffers, class Handler>
  struct DeferredWrite final : Deferred {
    DeferredWrite(const ConstBuffers& b, Handler h) : buffers(b), handler(std::move(h)) {}
    void start(LinkSocket& socket) override { socket.start_write(buffers, std::move(handler)); }
    ConstBuffers buffers;  // Beast's own memory, which lives as long as its handler
    Handler handler;
  };

  /// Beast's handler, noting that its write is over before it goes on.
  template <class Handler>
  struct WriteDone {
    LinkSocket* socket;
    Handler handler;

    using executor_type = boost::asio::associated_executor_t<Handler, LinkSocket::executor_type>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler, socket->get_executor());
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }

    void operator()(boost::system::error_code ec, std::size_t written) {
      socket->beast_writing_ = false;
      std::move(handler)(ec, written);
    }

    // Beast's composed writes continue themselves here; the scheduler treats that
    // as a continuation only if told.
    friend bool asio_handler_is_continuation(WriteDone* done) {
      return boost_asio_handler_cont_helpers::is_continuation(done->handler);
    }
  };

  template <class ConstBuffers, class Handler>
  void start_write(const ConstBuffers& buffers, Handler handler) {
    beast_writing_ = true;
    socket_.async_write_some(buffers, WriteDone<Handler>{this, std::move(handler)});
  }

  next_layer_type socket_;
  bool beast_writing_ = false;
  bool rest_on_its_way_ = false;
  std::unique_ptr<Deferred> deferred_;
};

// The WebSocket's closing handshake ends with the TCP socket's own teardown.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, LinkSocket& socket, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, LinkSocket& socket, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

}  // namespace tessel::hub
