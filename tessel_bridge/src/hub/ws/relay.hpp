// The hub link: the WebSocket stream both halves use, and the relay that hands
// the receiving half its items.
//
// The stream is touched only on `executor`, whose context one thread runs: Beast
// wants a concurrent read and write initiated from one implicit strand, and a real
// strand would cost a dispatch on every step. Under the WebSocket lies LinkStream
// (Beast's timed stream wraps every read and write in an operation of its own, and
// the link needs no timeout once open), through which the sender writes its frames
// directly when it can.
//
// Receiving is the receiver's own call, with no task of its own: the relay takes a
// whole binary message, a ping or a pong straight from LinkStream's read buffer
// (often several from one read, without waiting), answers a ping through Beast, and
// leaves every other frame to Beast's read, which applies the protocol's rules.
// Whatever the bytes, the items are those Beast alone would make of them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>

#include "hub/ws/error_text.hpp"
#include "hub/ws/item.hpp"
#include "hub/ws/link_socket.hpp"
#include "hub/ws/server_frame.hpp"

namespace tessel::hub {

// A broken hub must not make the node allocate without bound; frames are tiny.
inline constexpr std::size_t kMaxIncomingMessage = 64 * 1024;
static_assert(kMaxIncomingMessage + 14 <= LinkReadBuffer::kLargestWholeFrame, "the relay takes such a frame whole");

/// What runs when a relay is over (the awaiting coroutine's resumption, posted).
struct RelayDone {
  virtual ~RelayDone() = default;
  virtual void post() = 0;
};

template <class Handler>
struct PostedRelayDone final : RelayDone {
  explicit PostedRelayDone(Handler h) : handler(std::move(h)) {}
  void post() override {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, std::move(handler));
  }
  Handler handler;
};

template <class Handler>
std::unique_ptr<RelayDone> make_relay_done(Handler handler) {
  return std::make_unique<PostedRelayDone<Handler>>(std::move(handler));
}

template <class Transport>
class Link : public std::enable_shared_from_this<Link<Transport>> {
 public:
  using Executor = boost::asio::io_context::executor_type;
  using Stream = boost::beast::websocket::stream<LinkStream<Transport>>;

  template <class... TransportArgs>
  explicit Link(const Executor& executor, TransportArgs&&... args)
      : executor(executor), socket(std::forward<TransportArgs>(args)...) {}

  Executor executor;
  Stream socket;
  bool closing = false;  ///< close_hub_socket has begun: what the receiver meets now is the end

  /// Before the handshake. Only the handshake's own headers go out: no User-Agent.
  /// Beast writes the Connection value in lower case; small hub servers compare it
  /// byte for byte.
  void prepare_handshake() {
    namespace websocket = boost::beast::websocket;
    socket.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.erase(boost::beast::http::field::user_agent);
      request.set(boost::beast::http::field::connection, "Upgrade");
    }));
    socket.read_message_max(kMaxIncomingMessage);
  }

  /// After the handshake: the link is open.
  void finish_opening() {
    namespace websocket = boost::beast::websocket;
    // The bridge's watchdog decides when the link is dead, not the stream.
    socket.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    socket.binary(true);
    socket.control_callback([raw = this](websocket::frame_type kind, boost::beast::string_view payload) {
      raw->on_control(kind, payload);
    });
    socket.next_layer().begin_frames();
    socket.next_layer().allow_direct_writes();
  }

  /// Starts handing items to `handle` on the socket's context, until it returns
  /// false or has been handed the End; then `done` runs. One relay at a time. Each
  /// read, wait or pong under way keeps the link alive.
  void start_relay(ItemHandler handle, std::unique_ptr<RelayDone> done) {
    handle_ = std::move(handle);
    done_ = std::move(done);
    pump();
  }

 private:
  using error_code = boost::system::error_code;

  // Beast answers pings and closes itself and reports them only here, in the
  // middle of one of its reads; they become items so that a ping alone completes
  // a receive, and they come before the message that read brings.
  void on_control(boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
    namespace websocket = boost::beast::websocket;
    HubItem item;
    switch (kind) {
      case websocket::frame_type::ping:
        item.kind = HubItem::Kind::Ping;
        item.payload.assign(payload.begin(), payload.end());
        break;
      case websocket::frame_type::pong:
        item.kind = HubItem::Kind::Pong;
        item.payload.assign(payload.begin(), payload.end());
        break;
      case websocket::frame_type::close: {
        // Beast answers it next; nothing of the sender's may follow that answer.
        socket.next_layer().stop_direct_writes();
        socket.next_layer().note_orderly_close();
        item.kind = HubItem::Kind::Close;
        const auto& reason = socket.reason();
        if (reason.code != websocket::close_code::none) item.close_code = reason.code;
        item.text.assign(reason.reason.data(), reason.reason.size());
        break;
      }
    }
    ready_.push_back(std::move(item));
    // Beast's read may go on for long (a close waits for the hub to hang up): what
    // it reported is handed over now.
    pump();
  }

  /// Hands over every item that is ready; returns once one must be waited for,
  /// with the wait under way (its completion pumps again), or once the relay is over.
  void pump() {
    while (relaying()) {
      if (beast_reading_ && ready_.empty()) return;  // its completion pumps again
      const Next next = next_item();
      if (next == Next::Waiting) return;
      if (next == Next::PingToAnswer) return answer_ping();
      if (!hand_over()) return;
    }
  }

  /// Hands current_ to the relay's handler; false once the relay is over.
  bool hand_over() {
    const bool end = current_.kind == HubItem::Kind::End;
    const bool go_on = handle_(current_);
    if (end || !go_on) {
      finish();
      return false;
    }
    return true;
  }

  enum class Next { Ready, PingToAnswer, Waiting };

  /// Puts the next item into current_, or begins what brings it.
  Next next_item() {
    auto& link = socket.next_layer();
    for (;;) {
      if (!ready_.empty()) {
        current_ = std::move(ready_.front());
        ready_.pop_front();
        return Next::Ready;
      }
      if (ended_ || closing) {
        // Our own close reads the rest itself: what the receiver meets now is the end.
        ended_ = true;
        current_ = HubItem{};
        return Next::Ready;
      }
      const auto bytes = link.buffered();
      const auto head = read_frame_head(bytes);
      const auto route = head ? route_frame(*head, kMaxIncomingMessage) : FrameRoute::Beast;
      if (!head || route != FrameRoute::Beast) {
        if (head && bytes.size() >= head->frame_size()) {
          take_frame(route, *head, bytes);
          return route == FrameRoute::Ping ? Next::PingToAnswer : Next::Ready;
        }
        // More of the frame is on its way.
        if (!link.read_error()) {
          link.async_fill([self = this->shared_from_this()] { self->pump(); });
          return Next::Waiting;
        }
        // A failed or ended stream is Beast's to report, as it reports it.
      }
      beast_reading_ = true;
      socket.async_read(message_, [self = this->shared_from_this()](error_code ec, std::size_t) {
        self->beast_reading_ = false;
        self->after_beast_read(ec);
        self->pump();
      });
      return Next::Waiting;
    }
  }

  /// The frame at the front of the read buffer becomes current_, reusing its storage.
  void take_frame(FrameRoute route, const ServerFrameHead& head, std::span<const std::uint8_t> bytes) {
    const auto payload = bytes.subspan(head.head_size, static_cast<std::size_t>(head.payload_size));
    current_.kind = route == FrameRoute::Binary ? HubItem::Kind::Binary
                    : route == FrameRoute::Ping ? HubItem::Kind::Ping
                                                : HubItem::Kind::Pong;
    current_.payload.assign(payload.begin(), payload.end());
    current_.text.clear();
    current_.close_code.reset();
    socket.next_layer().consume(static_cast<std::size_t>(head.frame_size()));
  }

  /// Through Beast, which writes the pong between the sender's frames; the ping is
  /// handed over once its pong is out. Reading waits for it, as Beast's own reads
  /// do, so that a hub that pings without reading cannot make pongs pile up.
  void answer_ping() {
    const boost::beast::websocket::ping_data pong(reinterpret_cast<const char*>(current_.payload.data()),
                                                  current_.payload.size());
    socket.async_pong(pong, [self = this->shared_from_this()](error_code ec) {
      if (ec) self->fail(ec);
      if (self->hand_over()) self->pump();
    });
  }

  /// The link failed: the error is the next item, and End every one after it.
  void fail(const error_code& ec) {
    socket.next_layer().stop_direct_writes();
    ended_ = true;
    ready_.push_back(HubItem{HubItem::Kind::Error, {}, describe_error(ec), std::nullopt});
  }

  // A link whose reading failed or ended takes no more direct frames: a send then
  // meets the WebSocket's own state, as it would without them.
  void after_beast_read(const error_code& ec) {
    // The close exchange is complete (closed), or our own close finishes it: the end.
    if (ec == boost::beast::websocket::error::closed || closing) {
      socket.next_layer().stop_direct_writes();
      ended_ = true;
      return;
    }
    if (ec) return fail(ec);
    const auto* data = static_cast<const std::uint8_t*>(message_.cdata().data());
    HubItem item;
    if (socket.got_text()) {
      item.kind = HubItem::Kind::Text;
      item.text.assign(reinterpret_cast<const char*>(data), message_.size());
    } else {
      item.kind = HubItem::Kind::Binary;
      item.payload.assign(data, data + message_.size());
    }
    message_.consume(message_.size());
    ready_.push_back(std::move(item));
  }

  bool relaying() const { return handle_ != nullptr; }

  void finish() {
    handle_ = nullptr;
    std::exchange(done_, nullptr)->post();
  }

  ItemHandler handle_;  // set while a relay runs
  std::unique_ptr<RelayDone> done_;
  bool beast_reading_ = false;  // a read of Beast's is under way: no other read begins
  bool ended_ = false;          // the stream ended or failed: every item after is End
  HubItem current_;             // reused: a frame's payload needs no allocation of its own
  std::deque<HubItem> ready_;   // items Beast's read brought, in the stream's order
  boost::beast::flat_buffer message_;
};

}  // namespace tessel::hub
