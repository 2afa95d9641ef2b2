// The stream under the hub's WebSocket: a transport (the TCP socket; in tests an
// in-memory one) with a read buffer of its own (read_buffer.hpp) and a second way
// in for the sender (write_gate.hpp): a whole frame of the sender's goes straight
// into the kernel's buffer when nothing else is being written, from whichever
// thread sends, without Beast's asynchronous write, its completion, or a hop to
// the socket's thread.
//
// Everything but write_now runs on the socket's context, which one thread runs;
// write_now may run on any thread. The TCP socket is in non-blocking mode once
// connected, so a direct write never waits in the kernel.
#pragma once

#include <algorithm>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "hub/ws/read_buffer.hpp"
#include "hub/ws/tcp_transport.hpp"
#include "hub/ws/write_gate.hpp"

namespace tessel::hub {

template <class Transport>
class LinkStream {
 public:
  using executor_type = typename Transport::executor_type;
  using next_layer_type = Transport;

  /// The longest frame that always fits the read buffer whole.
  static constexpr std::size_t kLargestWholeFrame = LinkReadBuffer::kLargestWholeFrame;

  template <class... TransportArgs>
  explicit LinkStream(TransportArgs&&... args) : transport_(std::forward<TransportArgs>(args)...) {}
  LinkStream(const LinkStream&) = delete;
  LinkStream& operator=(const LinkStream&) = delete;

  executor_type get_executor() noexcept { return transport_.get_executor(); }
  Transport& next_layer() noexcept { return transport_; }
  const Transport& next_layer() const noexcept { return transport_; }

  /// Beast's reads, served from the read buffer.
  template <class MutableBuffers, class ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    return boost::asio::async_compose<ReadHandler, void(boost::system::error_code, std::size_t)>(
        ReadForBeast<MutableBuffers>{this, buffers}, handler, transport_);
  }

  // ---- The relay's side of the read buffer; the socket's context only ----

  /// Bytes read from the kernel and not yet taken.
  std::span<const std::uint8_t> buffered() const noexcept { return in_.buffered(); }
  void consume(std::size_t count) noexcept { in_.consume(count); }
  /// Reads what comes next, waiting for it without holding the thread; `handler()`
  /// runs once bytes came or reading failed (read_error). Asio's read needs no
  /// readiness call of its own and tries the socket first only after the kernel
  /// last had more: a frame costs no system call that finds nothing.
  template <class Handler>
  void async_fill(Handler handler) {
    const auto room = in_.free_end();
    fill_pending_ = true;
    transport_.async_read_some(
        room, [this, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t got) mutable {
          fill_pending_ = false;
          in_.commit(got);
          in_.note_read_error(ec);
          handler();
        });
  }
  /// The error, or the end of the stream, that reading met. Once set it stays.
  const boost::system::error_code& read_error() const noexcept { return in_.read_error(); }
  /// The handshake is done: from now on Beast's reads end where its frame ends.
  void begin_frames() noexcept { in_.begin_frames(); }
  /// Ends the connection without waiting for the hub: our side shut, then closed.
  void close_now(boost::system::error_code& ec) {
    gate_.stop_direct();  // no direct write may meet a closed descriptor
    boost::system::error_code not_connected;
    transport_.shutdown_send(not_connected);
    transport_.close(ec);
  }
  /// The close under way is an exchange: the hub's close came, or ours went out
  /// first. Its teardown may wait for the hub to hang up; any other follows a link
  /// that Beast failed (a frame that broke the protocol or the size limit), which
  /// ends at once, whatever the hub does next.
  void note_orderly_close() noexcept { orderly_close_ = true; }
  bool orderly_close() const noexcept { return orderly_close_; }

  // ---- Writing ----

  /// Beast's writes: they wait while the rest of a direct frame is on its way.
  template <class ConstBuffers, class WriteHandler>
  auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) { write_for_beast(buffers, std::move(handler)); }, handler,
        buffers);
  }

  /// Direct writes may begin: the WebSocket is open.
  void allow_direct_writes() { gate_.open_direct(); }
  /// From now on only Beast writes: a close is under way, or the link is over.
  void stop_direct_writes() { gate_.stop_direct(); }

  /// Any thread. Writes what the kernel takes of `frame` at once when nothing else
  /// is being written; never waits.
  DirectResult write_now(boost::asio::const_buffer frame) {
    return gate_.direct([&]() -> DirectResult {
      boost::system::error_code ec;
      const std::size_t sent = transport_.write_now(frame, ec);
      if (ec) return {Direct::Failed, 0, ec};
      if (sent == frame.size()) return {Direct::Written, sent, {}};
      return {Direct::Partly, sent, {}};
    });
  }

  /// After Partly, on the socket's context: writes the rest, holding Beast's writes
  /// back until it is out.
  boost::asio::awaitable<boost::system::error_code> write_rest(boost::asio::const_buffer rest) {
    boost::system::error_code ec;
    co_await boost::asio::async_write(transport_, rest, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    gate_.rest_done();
    // Beast's writes and this one run on the socket's thread only: no lock needed.
    if (auto deferred = std::move(deferred_)) deferred->start(*this);
    co_return ec;
  }

 private:
  struct Deferred {
    virtual ~Deferred() = default;
    virtual void start(LinkStream& socket) = 0;
  };

  template <class ConstBuffers, class Handler>
  struct DeferredWrite final : Deferred {
    DeferredWrite(const ConstBuffers& b, Handler h) : buffers(b), handler(std::move(h)) {}
    void start(LinkStream& socket) override { socket.write_for_beast(buffers, std::move(handler)); }
    ConstBuffers buffers;  // Beast's own memory, which lives as long as its handler
    Handler handler;
  };

  /// Beast's handler, telling the gate what the kernel took before it goes on.
  template <class ConstBuffers, class Handler>
  struct WriteDone {
    LinkStream* socket;
    ConstBuffers buffers;  // Beast's own memory, which lives as long as its handler
    Handler handler;

    using executor_type = boost::asio::associated_executor_t<Handler, LinkStream::executor_type>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler, socket->get_executor());
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }

    void operator()(boost::system::error_code ec, std::size_t written) {
      std::size_t left = written;
      const auto end = boost::asio::buffer_sequence_end(buffers);
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && left > 0; ++it) {
        const boost::asio::const_buffer piece(*it);
        const std::size_t taken = std::min(left, piece.size());
        socket->gate_.beast_wrote({static_cast<const std::uint8_t*>(piece.data()), taken});
        left -= taken;
      }
      socket->gate_.beast_write_done();
      std::move(handler)(ec, written);
    }

    // Beast's composed writes continue themselves here; the scheduler treats that
    // as a continuation only if told.
    friend bool asio_handler_is_continuation(WriteDone* done) {
      using boost::asio::asio_handler_is_continuation;
      return asio_handler_is_continuation(std::addressof(done->handler));
    }
  };

  /// One write of Beast's: now, or once the rest of a direct frame is out.
  template <class ConstBuffers, class Handler>
  void write_for_beast(const ConstBuffers& buffers, Handler handler) {
    if (!gate_.beast_begins(first_byte(buffers))) {
      // Beast writes one thing at a time: at most one write waits here.
      deferred_ = std::make_unique<DeferredWrite<ConstBuffers, Handler>>(buffers, std::move(handler));
      return;
    }
    transport_.async_write_some(buffers, WriteDone<ConstBuffers, Handler>{this, buffers, std::move(handler)});
  }

  template <class ConstBuffers>
  static std::optional<std::uint8_t> first_byte(const ConstBuffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      const boost::asio::const_buffer piece(*it);
      if (piece.size() > 0) return *static_cast<const std::uint8_t*>(piece.data());
    }
    return std::nullopt;
  }

  /// Reads what the kernel holds now, without waiting: true when bytes came.
  bool read_now() {
    if (in_.read_error()) return false;
    boost::system::error_code ec;
    const std::size_t got = transport_.read_now(in_.free_end(), ec);
    in_.commit(got);
    in_.note_read_error(ec);
    return got > 0;
  }

  /// One of Beast's reads: served at once when bytes are buffered (its completion
  /// posted, as an initiating call must not complete), else after the kernel's.
  template <class MutableBuffers>
  struct ReadForBeast {
    LinkStream* link;
    MutableBuffers buffers;
    enum class Step { Start, Waiting, Posted } step = Step::Start;
    boost::system::error_code result_error{};
    std::size_t result_size = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_error = {}) {
      if (step == Step::Posted) return self.complete(result_error, result_size);
      link->in_.note_read_error(wait_error);
      for (;;) {
        const std::size_t served = link->in_.serve_beast(buffers);
        if (served > 0 || link->in_.read_error() || boost::asio::buffer_size(buffers) == 0) {
          const auto error = served > 0 ? boost::system::error_code{} : link->in_.read_error();
          if (step == Step::Waiting) return self.complete(error, served);
          step = Step::Posted;
          result_error = error;
          result_size = served;
          return boost::asio::post(std::move(self));
        }
        // A fill under way owns the buffer's free end: its completion comes first.
        if (!link->fill_pending_ && link->read_now()) continue;
        if (link->in_.read_error()) continue;
        step = Step::Waiting;
        return link->transport_.async_wait_readable(std::move(self));
      }
    }
  };

  Transport transport_;
  LinkReadBuffer in_;
  bool fill_pending_ = false;  // async_fill's read is under way
  bool orderly_close_ = false;
  WriteGate gate_;
  std::unique_ptr<Deferred> deferred_;  // a write of Beast's waiting for the rest of a direct frame
};

// The WebSocket's closing handshake ends with the transport's own teardown.
// Beast's TCP teardown closes at once when the socket still holds bytes, and waits
// for the hub to close first when it holds none. Bytes that the read buffer took
// from the socket count as held: they would still be in the socket without it. A
// link that Beast failed closes at once too: a broken hub may never hang up.
template <class Transport, class TeardownHandler>
void async_teardown(boost::beast::role_type role, LinkStream<Transport>& socket, TeardownHandler&& handler) {
  if (socket.buffered().empty() && socket.orderly_close()) {
    async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
    return;
  }
  boost::system::error_code ec;
  socket.close_now(ec);
  auto executor = boost::asio::get_associated_executor(handler, socket.get_executor());
  boost::asio::post(executor,
                    [handler = std::forward<TeardownHandler>(handler), ec]() mutable { std::move(handler)(ec); });
}

template <class Transport>
void teardown(boost::beast::role_type role, LinkStream<Transport>& socket, boost::system::error_code& ec) {
  if (socket.buffered().empty() && socket.orderly_close()) {
    teardown(role, socket.next_layer(), ec);
    return;
  }
  socket.close_now(ec);
}

/// The link's stream over TCP.
using LinkSocket = LinkStream<TcpTransport>;

}  // namespace tessel::hub
