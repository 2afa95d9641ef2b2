// The TCP socket under the hub's WebSocket, with a second way in for the sender:
// a whole frame of its own goes straight into the kernel's buffer when nothing
// else is being written, from whichever thread sends, without Beast's
// asynchronous write, its completion, or a hop to the socket's thread. Frames
// from both ways reach the wire whole: while Beast writes (a pong, the close, a
// message the direct way left to it) the direct way stands aside, and while the
// rest of a direct frame that the kernel took only in part is on its way, Beast's
// next write waits for it. Once a close is under way, only Beast writes.
//
// Reading has a buffer of its own: the link's reader takes the frames it knows
// straight from it (connection.cpp), and Beast's reads (the handshake's reply, the
// frames the reader leaves to Beast, the close) are served from it, never past the
// reply's head or the end of the frame Beast is reading, so that Beast holds no
// bytes the reader has yet to see.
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
#include <boost/asio/compose.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "hub/server_frame.hpp"

namespace tessel::hub {

class LinkSocket {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  using next_layer_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;

  /// The longest frame that always fits the read buffer whole.
  static constexpr std::size_t kLargestWholeFrame = 80 * 1024;

  explicit LinkSocket(const executor_type& executor)
      : socket_(executor), in_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuffer)) {}
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  const next_layer_type& next_layer() const noexcept { return socket_; }

  /// Beast's reads, served from the read buffer (see the top of this file).
  template <class MutableBuffers, class ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    return boost::asio::async_compose<ReadHandler, void(boost::system::error_code, std::size_t)>(
        ReadForBeast<MutableBuffers>{this, buffers}, handler, socket_);
  }

  // ---- The reader's side of the read buffer; the socket's context only ----

  /// Bytes read from the kernel and not yet taken.
  std::span<const std::uint8_t> buffered() const noexcept { return {in_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t count) noexcept { begin_ += count; }
  /// Reads what comes next, waiting for it without holding the thread; `handler()`
  /// runs once bytes came or reading failed (read_error). Asio's read needs no
  /// readiness call of its own and tries the socket first only after the kernel
  /// last had more: a frame costs no system call that finds nothing.
  template <class Handler>
  void async_fill(Handler handler) {
    make_room();
    fill_pending_ = true;
    socket_.async_read_some(
        boost::asio::buffer(in_.get() + end_, kReadBuffer - end_),
        [this, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t got) mutable {
          fill_pending_ = false;
          end_ += got;
          note_read_error(ec);
          handler();
        });
  }
  /// The error, or the end of the stream, that reading met. Once set it stays.
  const boost::system::error_code& read_error() const noexcept { return read_error_; }
  /// The handshake is done: from now on Beast's reads end where its frame ends.
  void begin_frames() noexcept { read_mode_ = ReadMode::Frames; }
  /// Ends the TCP connection without waiting for the hub: our side shut, then closed.
  void close_now(boost::system::error_code& ec);
  /// The close under way is an exchange: the hub's close came, or ours went out
  /// first. Its teardown may wait for the hub to hang up; any other follows a link
  /// that Beast failed (a frame that broke the protocol or the size limit), which
  /// ends at once, whatever the hub does next.
  void note_orderly_close() noexcept { orderly_close_ = true; }
  bool orderly_close() const noexcept { return orderly_close_; }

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

  enum class ReadMode {
    ReplyHead,  ///< the handshake's reply: up to the blank line that ends its head
    Anything,   ///< after that head, until the handshake is done (an error page's body)
    Frames,     ///< the open WebSocket: up to the end of the frame Beast is reading
  };

  /// Copies into `buffers` what Beast may have now; 0 when more must be read first.
  template <class MutableBuffers>
  std::size_t serve_beast(const MutableBuffers& buffers) {
    const std::size_t room = boost::asio::buffer_size(buffers);
    const std::size_t count = servable(room);
    if (count == 0) return 0;
    boost::asio::buffer_copy(buffers, boost::asio::const_buffer(in_.get() + begin_, count));
    consume(count);
    return count;
  }
  std::size_t servable(std::size_t room);
  /// Keeps room for a whole frame after the bytes not yet taken.
  void make_room();
  /// Reads what the kernel holds now, without waiting: true when bytes came.
  bool read_now();
  /// Keeps the error that a read or a wait met, unless one is kept already.
  void note_read_error(const boost::system::error_code& ec) noexcept {
    if (ec && !read_error_) read_error_ = ec;
  }

  /// One of Beast's reads: served at once when bytes are buffered (its completion
  /// posted, as an initiating call must not complete), else after the kernel's.
  template <class MutableBuffers>
  struct ReadForBeast {
    LinkSocket* link;
    MutableBuffers buffers;
    enum class Step { Start, Waiting, Posted } step = Step::Start;
    boost::system::error_code result_error{};
    std::size_t result_size = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_error = {}) {
      if (step == Step::Posted) return self.complete(result_error, result_size);
      link->note_read_error(wait_error);
      for (;;) {
        const std::size_t served = link->serve_beast(buffers);
        if (served > 0 || link->read_error_ || boost::asio::buffer_size(buffers) == 0) {
          const auto error = served > 0 ? boost::system::error_code{} : link->read_error_;
          if (step == Step::Waiting) return self.complete(error, served);
          step = Step::Posted;
          result_error = error;
          result_size = served;
          return boost::asio::post(std::move(self));
        }
        // A fill under way owns the buffer's free end: its completion comes first.
        if (!link->fill_pending_ && link->read_now()) continue;
        if (link->read_error_) continue;
        step = Step::Waiting;
        return link->socket_.async_wait(next_layer_type::wait_read, std::move(self));
      }
    }
  };

  static constexpr std::size_t kReadBuffer = 2 * kLargestWholeFrame;

  next_layer_type socket_;

  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  boost::system::error_code read_error_;
  bool fill_pending_ = false;  // async_fill's read is under way
  ReadMode read_mode_ = ReadMode::ReplyHead;
  int reply_head_matched_ = 0;          // ReplyHead: how much of "\r\n\r\n" the last bytes served end with
  std::uint64_t beast_frame_left_ = 0;  // Frames: what Beast has yet to get of its frame
  bool orderly_close_ = false;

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
// Beast's teardown closes at once when the socket still holds bytes, and waits for
// the hub to close first when it holds none. Bytes that the read buffer took from
// the socket count as held: they would still be in the socket without it. A link
// that Beast failed closes at once too: a broken hub may never hang up.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, LinkSocket& socket, TeardownHandler&& handler) {
  if (socket.buffered().empty() && socket.orderly_close()) {
    boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
    return;
  }
  boost::system::error_code ec;
  socket.close_now(ec);
  auto executor = boost::asio::get_associated_executor(handler, socket.get_executor());
  boost::asio::post(executor,
                    [handler = std::forward<TeardownHandler>(handler), ec]() mutable { std::move(handler)(ec); });
}

inline void teardown(boost::beast::role_type role, LinkSocket& socket, boost::system::error_code& ec) {
  if (socket.buffered().empty() && socket.orderly_close()) {
    boost::beast::websocket::teardown(role, socket.next_layer(), ec);
    return;
  }
  socket.close_now(ec);
}

}  // namespace tessel::hub
