#include "hub/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <limits>

#include "base/handover.hpp"
#include "hub/retry_pause.hpp"

namespace tessel::hub {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A slow body is still accepted within its time limit, but a server that trickles
// one without end must not hold the node in start-up, where no watchdog or
// supervisor can help.
constexpr std::uint64_t kMaxInfoBody = 64 * 1024;
// A broken hub must not make the node allocate without bound; frames are tiny.
constexpr std::size_t kMaxIncomingMessage = 64 * 1024;

std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "TimedOut";
  return "Error { category: \"" + std::string(ec.category().name()) + "\", code: " + std::to_string(ec.value()) +
         ", message: \"" + ec.message() + "\" }";
}

/// The resolver's name for a serialised host: IPv6 without its brackets.
std::string resolvable_host(const ParsedUrl& url) {
  if (url.host.size() >= 2 && url.host.front() == '[') return url.host.substr(1, url.host.size() - 2);
  return url.host;
}

struct Resolved {
  error_code error;
  tcp::resolver::results_type endpoints;
};

/// Resolves with the system resolver, giving up at `deadline`. The resolver's
/// cancel only takes effect once the lookup returns, so the two race instead.
net::awaitable<Resolved> resolve_before(const ParsedUrl& url, Clock::time_point deadline) {
  auto executor = co_await net::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto timer = std::make_shared<net::steady_timer>(executor, deadline);
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(Resolved)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto finish = [waiting](Resolved outcome) {
          if (!waiting->has_value()) return;
          auto h = std::move(**waiting);
          waiting->reset();
          std::move(h)(std::move(outcome));
        };
        // Both completions run on the caller's executor, a strand or a context of
        // one thread, so `finish` needs no lock.
        resolver->async_resolve(resolvable_host(url), std::to_string(url.port_or_default()),
                                [finish, timer](error_code ec, tcp::resolver::results_type endpoints) {
                                  timer->cancel();
                                  finish(Resolved{ec, std::move(endpoints)});
                                });
        timer->async_wait([finish, resolver](error_code ec) {
          if (ec) return;
          resolver->cancel();
          finish(Resolved{beast::error::timeout, {}});
        });
      },
      net::use_awaitable);
}

struct InfoReply {
  std::vector<std::uint8_t> body;
  std::optional<std::string> error;
};

net::awaitable<InfoReply> fetch_info(const ParsedUrl& url, HubTimeLimits limits) {
  const auto deadline = Clock::now() + limits.info;
  InfoReply reply;
  auto fail = [&reply](const error_code& ec) {
    reply.error = describe(ec);
    return std::move(reply);
  };

  // An HTTP client sets up its TLS context when it is made, although the hub's
  // URLs are plain and no TLS connection is ever opened. The system's root
  // certificates are not loaded: parsing them took about 20 ms of every start for a
  // context that never verifies a peer. Verification stays on, so a future TLS
  // use fails loudly until roots are loaded rather than trusting any peer.
  std::optional<net::ssl::context> tls;
  error_code ec;
  try {
    tls.emplace(net::ssl::context::tls_client);
    tls->set_verify_mode(net::ssl::verify_peer);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (ec) co_return fail(ec);

  auto resolved = co_await resolve_before(url, deadline);
  if (resolved.error) co_return fail(resolved.error);

  // The first limit covers connecting, sending and the reply head; the body has its own.
  beast::tcp_stream stream(co_await net::this_coro::executor);
  stream.expires_at(deadline);
  co_await stream.async_connect(resolved.endpoints, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return fail(ec);

  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  request.set(http::field::host, url.host_header());
  co_await http::async_write(stream, request, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return fail(ec);

  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(kMaxInfoBody);
  co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return fail(ec);

  stream.expires_after(limits.info_body);
  co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return fail(ec);
  reply.body = std::move(parser.get().body());
  co_return reply;
}

}  // namespace

// ---- The shared WebSocket -----------------------------------------------------

/// The one stream both halves use. It is touched only on `executor`, whose context
/// one thread runs: Beast wants a concurrent read and write initiated from one
/// implicit strand, and a real strand would cost a dispatch on every step.
///
/// Receiving reads ahead: a reader coroutine on the socket's thread reads message after
/// message into `items`, waiting (without holding a thread) while kReadAhead of
/// them wait to be taken, so the bridge loop usually finds an item ready and takes
/// it on its own thread without a hop. The end of the stream is the end of `items`.
class HubConnection : public std::enable_shared_from_this<HubConnection> {
 public:
  static constexpr std::size_t kReadAhead = 64;

  using Executor = net::io_context::executor_type;

  explicit HubConnection(net::io_context& io) : executor(io.get_executor()), socket(executor) {}

  Executor executor;
  websocket::stream<beast::basic_stream<tcp, Executor>> socket;
  Handover<HubItem> items{kReadAhead};
  bool closing = false;  ///< close_hub_socket has begun: what the reader meets now is the end

  /// Starts the reader once the handshake is done.
  void start_reading() { net::co_spawn(executor, read_items(shared_from_this()), net::detached); }

  // Beast answers pings and closes itself and reports them only here, in the
  // middle of a read; they become items so that a ping alone completes a receive.
  // The read cannot wait for room, so they may go beyond the read-ahead.
  void on_control(websocket::frame_type kind, beast::string_view payload) {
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
        item.kind = HubItem::Kind::Close;
        const auto& reason = socket.reason();
        if (reason.code != websocket::close_code::none) item.close_code = reason.code;
        item.text.assign(reason.reason.data(), reason.reason.size());
        break;
      }
    }
    (void)items.push_over_capacity(std::move(item));
  }

 private:
  static net::awaitable<void> read_items(std::shared_ptr<HubConnection> self) {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await self->socket.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec == websocket::error::closed) break;  // the close exchange is complete: the end
      // Our own close cancels this read and finishes the exchange itself.
      if (self->closing) break;
      if (ec) {
        (void)self->items.push_over_capacity(HubItem{HubItem::Kind::Error, {}, describe(ec), std::nullopt});
        break;
      }
      const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
      HubItem item;
      if (self->socket.got_text()) {
        item.kind = HubItem::Kind::Text;
        item.text.assign(reinterpret_cast<const char*>(data), buffer.size());
      } else {
        item.kind = HubItem::Kind::Binary;
        item.payload.assign(data, data + buffer.size());
      }
      buffer.consume(buffer.size());
      if (!co_await self->items.push(std::move(item))) co_return;  // the receiver is gone
    }
    self->items.close();
  }
};

namespace {

/// One binary message; the error's description when it failed.
net::awaitable<std::optional<std::string>> write_message(HubConnection* connection, net::const_buffer payload) {
  error_code ec;
  co_await connection->socket.async_write(payload, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return describe(ec);
  co_return std::nullopt;
}

net::awaitable<bool> try_open(std::shared_ptr<HubConnection> connection, const ParsedUrl& url,
                             Clock::duration attempt_limit) {
  const auto deadline = Clock::now() + attempt_limit;
  auto resolved = co_await resolve_before(url, deadline);
  if (resolved.error) co_return false;

  auto& socket = connection->socket;
  auto& tcp_layer = beast::get_lowest_layer(socket);
  tcp_layer.expires_at(deadline);
  error_code ec;
  co_await tcp_layer.async_connect(resolved.endpoints, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return false;
  // Every frame is a small message of its own, flushed before the next: Nagle would
  // hold each one back until the hub acknowledged the one before.
  tcp_layer.socket().set_option(tcp::no_delay(true), ec);
  if (ec) co_return false;

  // Only the handshake's own headers go out: no User-Agent. Beast writes the
  // Connection value in lower case; small hub servers compare it byte for byte.
  socket.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(http::field::user_agent);
    request.set(http::field::connection, "Upgrade");
  }));
  socket.read_message_max(kMaxIncomingMessage);
  co_await socket.async_handshake(url.host_header(), url.target, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return false;

  // The bridge's watchdog decides when the link is dead, not the stream.
  tcp_layer.expires_never();
  socket.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                    false});
  socket.binary(true);
  socket.control_callback([raw = connection.get()](websocket::frame_type kind, beast::string_view payload) {
    raw->on_control(kind, payload);
  });
  co_return true;
}

}  // namespace

// ---- Operations -------------------------------------------------------------

net::awaitable<Result<Info, HubQueryError>> query_hub_info(net::io_context& io, const ParsedUrl& info_url, Logger& log,
                                                           HubTimeLimits limits) {
  TESSEL_INFO(log, "Connecting to CAN HUB at " + info_url.redacted());
  auto reply = co_await net::co_spawn(net::make_strand(io), fetch_info(info_url, limits), net::use_awaitable);
  if (reply.error) co_return Err{HubQueryError{std::move(*reply.error)}};
  auto info = decode_info(reply.body);
  if (!info) co_return Err{HubQueryError{info.error().debug()}};
  TESSEL_INFO(log, "Connected to CAN HUB");
  co_return std::move(info).value();
}

net::awaitable<std::pair<HubSender, HubReceiver>> open_hub_socket(net::io_context& io, const ParsedUrl& socket_url,
                                                                  Logger& log, HubTimeLimits limits) {
  RetryPause pause;
  net::steady_timer timer(io);
  while (true) {
    auto connection = std::make_shared<HubConnection>(io);
    const auto started = Clock::now();
    if (co_await net::co_spawn(connection->executor, try_open(connection, socket_url, limits.open_attempt),
                               net::use_awaitable)) {
      connection->start_reading();
      co_return std::pair{HubSender(connection), HubReceiver(std::move(connection))};
    }
    TESSEL_ERROR(log, "Error connecting to " + socket_url.redacted() + ". Is the can-hub/router connected?");
    const auto wait = pause.after_failure(Clock::now() - started, limits.open_attempt);
    if (wait > RetryPause::Duration::zero()) {
      timer.expires_after(wait);
      error_code ignored;
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ignored));
    }
  }
}

net::awaitable<Result<Ok, std::string>> send_to_hub(HubSender& sender, const CanBridgeMessage& message) {
  sender.buffer_.clear();
  encode_bridge_message_into(message, sender.buffer_);
  HubConnection* connection = sender.connection_.get();
  const auto payload = net::buffer(sender.buffer_);
  // The sending task runs on the socket's own thread: no hop there and back per frame.
  const auto caller = co_await net::this_coro::executor;
  const auto* caller_context = caller.target<HubConnection::Executor>();
  auto error = caller_context && *caller_context == connection->executor
                   ? co_await write_message(connection, payload)
                   : co_await net::co_spawn(connection->executor, write_message(connection, payload), net::use_awaitable);
  if (error) co_return Err{std::move(*error)};
  co_return Ok{};
}

namespace {

net::awaitable<void> close_stream(std::shared_ptr<HubConnection> connection, Clock::duration limit) {
  // A hub that never answers the close must not hold the caller: the timer drops
  // the connection, which ends the close with an error.
  net::steady_timer timer(connection->executor, limit);
  timer.async_wait([connection](error_code ec) {
    if (!ec) beast::get_lowest_layer(connection->socket).close();
  });
  connection->closing = true;
  error_code ec;
  co_await connection->socket.async_close(websocket::close_code::normal, net::redirect_error(net::use_awaitable, ec));
  timer.cancel();
}

}  // namespace

net::awaitable<void> close_hub_socket(HubSender& sender, Clock::duration limit) {
  co_await net::co_spawn(sender.connection_->executor, close_stream(sender.connection_, limit), net::use_awaitable);
}

net::awaitable<HubItem> receive_from_hub(HubReceiver& receiver) {
  auto item = co_await receiver.connection_->items.take();
  if (!item) co_return HubItem{};  // End, and at once every time after
  co_return std::move(*item);
}

HubSender::HubSender(std::shared_ptr<HubConnection> connection) : connection_(std::move(connection)) {}
HubSender::HubSender(HubSender&&) noexcept = default;
HubSender& HubSender::operator=(HubSender&&) noexcept = default;
HubSender::~HubSender() = default;

HubReceiver::HubReceiver(std::shared_ptr<HubConnection> connection) : connection_(std::move(connection)) {}
HubReceiver::HubReceiver(HubReceiver&&) noexcept = default;
HubReceiver& HubReceiver::operator=(HubReceiver&& other) noexcept {
  if (this != &other) {
    if (connection_) connection_->items.close_consumer();
    connection_ = std::move(other.connection_);
  }
  return *this;
}
HubReceiver::~HubReceiver() {
  if (connection_) connection_->items.close_consumer();  // lets the reader stop
}

}  // namespace tessel::hub
