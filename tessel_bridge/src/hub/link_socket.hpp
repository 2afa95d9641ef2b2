// The TCP socket under the hub's WebSocket, with a second way in for the sender:
// a whole frame of its own goes straight into the kernel's buffer when nothing
// else is being written, from whichever thread sends, without Beast's
// asynchronous write, its completion, or a hop to the socket's thread. Frames
// from both ways reach the wire whole: while Beast writes (a pong, the close, a
// message the direct way left to it) the direct way stands aside, and while the
// rest of a direct frame that the kernel took only in part is on its way, Beast's
// next write waits for it. Once a close is under way, only Beast writes.
//
// Everything but write_now runs on the socket's context, which one thread runs;
// write_now may run on any thread. The socket is in non-blocking mode once
// connected, so a direct write never waits in the kernel.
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
#include <mutex>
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
        [this](auto handler, const ConstBuffers& buffers) { write_for_beast(buffers, std::move(handler)); }, handler,
        buffers);
  }

  /// Direct writes may begin: the WebSocket is open.
  void allow_direct_writes();
  /// From now on only Beast writes: a close is under way, or the link is over.
  void stop_direct_writes();

  enum class Direct {
    Written,  ///< all of the frame is in the kernel's buffer
    Partly,   ///< the kernel took `written` bytes; write_rest must send the rest
    NotNow,   ///< another write is under way, or direct writes are stopped
    Failed,   ///< the socket refused it (`ec`)
  };
  struct DirectResult {
    Direct outcome;
    std::size_t written = 0;
    boost::system::error_code ec;
  };
  /// Any thread. Writes what the kernel takes of `frame` at once when nothing else
  /// is being written; never waits.
  DirectResult write_now(boost::asio::const_buffer frame);

  /// After Partly, on the socket's context: writes the rest, holding Beast's writes
  /// back until it is out.
  boost::asio::awaitable<boost::system::error_code> write_rest(boost::asio::const_buffer rest);

 private:
  struct Deferred {
    virtual ~Deferred() = default;
    virtual void start(LinkSocket& socket) = 0;
  };

  template <class ConstBuffers, class Handler>
  struct DeferredWrite final : Deferred {
    DeferredWrite(const ConstBuffers& b, Handler h) : buffers(b), handler(std::move(h)) {}
    void start(LinkSocket& socket) override { socket.write_for_beast(buffers, std::move(handler)); }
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
      {
        std::lock_guard lock(socket->gate_);
        socket->beast_writing_ = false;
      }
      std::move(handler)(ec, written);
    }

    // Beast's composed writes continue themselves here; the scheduler treats that
    // as a continuation only if told.
    friend bool asio_handler_is_continuation(WriteDone* done) {
      return boost_asio_handler_cont_helpers::is_continuation(done->handler);
    }
  };

  /// One write of Beast's: now, or once the rest of a direct frame is out. Deciding
  /// and marking happen under one lock, so that no direct write slips in between.
  template <class ConstBuffers, class Handler>
  void write_for_beast(const ConstBuffers& buffers, Handler handler) {
    {
      std::lock_guard lock(gate_);
      if (rest_on_its_way_) {
        // Beast writes one thing at a time: at most one write waits here.
        deferred_ = std::make_unique<DeferredWrite<ConstBuffers, Handler>>(buffers, std::move(handler));
        return;
      }
      beast_writing_ = true;
      // A close frame of Beast's own (a hub that broke the protocol) ends direct
      // writes: nothing may follow it.
      if (begins_close_frame(buffers)) open_for_direct_ = false;
    }
    socket_.async_write_some(buffers, WriteDone<Handler>{this, std::move(handler)});
  }

  /// Whether the bytes begin a close frame. A later piece of a frame may look like
  /// one; it only stops direct writes early, which is safe.
  template <class ConstBuffers>
  static bool begins_close_frame(const ConstBuffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      const boost::asio::const_buffer piece(*it);
      if (piece.size() > 0) return (*static_cast<const unsigned char*>(piece.data()) & 0x0F) == 0x8;
    }
    return false;
  }

  next_layer_type socket_;
  // Held around each direct write and each change of the state below, so that a
  // direct write and Beast's writes never overlap and the socket is not closed
  // under a direct write (every close follows stop_direct_writes).
  std::mutex gate_;
  bool open_for_direct_ = false;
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
