#include "hub/connection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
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
#include <deque>
#include <mutex>

namespace tessel::hub {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kInfoLimit = std::chrono::seconds(1);
// A slow body is still accepted, but a server that trickles one without end must
// not hold the node in start-up, where no watchdog or supervisor can help.
constexpr auto kInfoBodyLimit = std::chrono::seconds(5);
constexpr std::uint64_t kMaxInfoBody = 64 * 1024;
constexpr auto kOpenAttemptLimit = std::chrono::seconds(3);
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
        // Both completions run on the caller's strand, so `finish` needs no lock.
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

net::awaitable<InfoReply> fetch_info(const ParsedUrl& url) {
  const auto deadline = Clock::now() + kInfoLimit;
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

  stream.expires_after(kInfoBodyLimit);
  co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return fail(ec);
  reply.body = std::move(parser.get().body());
  co_return reply;
}

}  // namespace

// ---- The shared WebSocket -----------------------------------------------------

/// The one stream both halves use. The stream is touched only on `strand`,
/// which is where Beast requires a concurrent read and write to be initiated.
///
/// Receiving reads ahead: while fewer than kReadAhead items wait, the next read
/// starts as soon as one completes, so the bridge loop usually finds an item
/// ready and takes it on its own thread without a hop to the strand. When it
/// finds none, it leaves its handler behind and the read that completes next
/// hands the item straight to it: one hop from the strand to the loop per item.
class HubConnection : public std::enable_shared_from_this<HubConnection> {
 public:
  explicit HubConnection(net::io_context& io) : strand(net::make_strand(io)), socket(strand) {}

  net::strand<net::io_context::executor_type> strand;
  websocket::stream<beast::tcp_stream> socket;

  /// The next ready item, if any. `restart_reader` tells the caller to start the
  /// reader again (on the strand) because it had stopped at the read-ahead limit.
  std::optional<HubItem> take_ready(bool& restart_reader, bool& finished_now) {
    std::lock_guard lock(mutex_);
    finished_now = finished_;
    restart_reader = false;
    if (ready_.empty()) return std::nullopt;
    HubItem item = std::move(ready_.front());
    ready_.pop_front();
    if (!reading_ && !finished_) restart_reader = reading_ = true;
    return item;
  }

  /// Completes `handler` with the next item: at once (on its executor) when one is
  /// ready or the stream has ended, else from the read that gives the next one.
  template <class Handler>
  void take_next(Handler handler) {
    std::unique_lock lock(mutex_);
    if (!ready_.empty() || finished_) {
      HubItem item;  // End, once drained
      if (!ready_.empty()) {
        item = std::move(ready_.front());
        ready_.pop_front();
      }
      const bool restart = !reading_ && !finished_;
      if (restart) reading_ = true;
      lock.unlock();
      if (restart) post_start_read();
      complete(std::move(handler), std::move(item));
      return;
    }
    waiter_ = std::make_unique<Waiter<Handler>>(std::move(handler));
    const bool start = !reading_;
    reading_ = true;
    lock.unlock();
    if (start) post_start_read();
  }

  void post_start_read() {
    net::post(strand, [self = shared_from_this()] { self->start_read(); });
  }

  void start_read() {
    socket.async_read(read_buffer_,
                      net::bind_executor(strand, [self = shared_from_this()](error_code ec, std::size_t) {
                        self->on_read(ec);
                      }));
  }

  // Beast answers pings and closes itself and reports them only here, in the
  // middle of a read; they become items so that a ping alone completes a receive.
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
    std::unique_ptr<WaiterBase> waiter;
    {
      std::lock_guard lock(mutex_);
      waiter = hand_over_or_queue(item);
    }
    if (waiter) waiter->complete(std::move(item));
  }

 private:
  static constexpr std::size_t kReadAhead = 64;

  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(HubItem item) = 0;
  };
  template <class Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler h) : handler(std::move(h)) {}
    void complete(HubItem item) override { HubConnection::complete(std::move(handler), std::move(item)); }
    Handler handler;
  };

  /// Resumes the receiving caller on its own executor, never on the strand's thread.
  template <class Handler>
  static void complete(Handler handler, HubItem item) {
    auto executor = net::get_associated_executor(handler);
    net::post(executor, [handler = std::move(handler), item = std::move(item)]() mutable {
      std::move(handler)(std::move(item));
    });
  }

  /// With the mutex held: the waiting receive that `item` goes to, or none once
  /// `item` is queued.
  std::unique_ptr<WaiterBase> hand_over_or_queue(HubItem& item) {
    if (waiter_) return std::move(waiter_);  // a waiter exists only while nothing is ready
    ready_.push_back(std::move(item));
    return nullptr;
  }

  void on_read(const error_code& ec) {
    HubItem item;
    if (!ec) {
      const auto* data = static_cast<const std::uint8_t*>(read_buffer_.cdata().data());
      const auto size = read_buffer_.size();
      if (socket.got_text()) {
        item.kind = HubItem::Kind::Text;
        item.text.assign(reinterpret_cast<const char*>(data), size);
      } else {
        item.kind = HubItem::Kind::Binary;
        item.payload.assign(data, data + size);
      }
      read_buffer_.consume(size);
    } else if (ec == websocket::error::closed) {
      item.kind = HubItem::Kind::End;  // the close exchange is complete
    } else {
      item.kind = HubItem::Kind::Error;
      item.text = describe(ec);
    }
    std::unique_ptr<WaiterBase> waiter;
    bool read_on;
    {
      std::lock_guard lock(mutex_);
      waiter = hand_over_or_queue(item);
      if (ec) finished_ = true;
      read_on = !finished_ && ready_.size() < kReadAhead;
      reading_ = read_on;
    }
    // The loop first: its thread can start on the item while this one reads on.
    if (waiter) waiter->complete(std::move(item));
    if (read_on) start_read();
  }

  beast::flat_buffer read_buffer_;  // strand only

  std::mutex mutex_;  // guards the four below, shared with the receiving caller
  std::deque<HubItem> ready_;
  std::unique_ptr<WaiterBase> waiter_;  // a receive waiting for the next item
  bool reading_ = false;   // a read is in flight or about to start
  bool finished_ = false;  // the stream has ended: once drained, every receive gives End
};

namespace {

/// One binary message; the error's description when it failed.
net::awaitable<std::optional<std::string>> write_message(HubConnection* connection, net::const_buffer payload) {
  error_code ec;
  co_await connection->socket.async_write(payload, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return describe(ec);
  co_return std::nullopt;
}

net::awaitable<bool> try_open(std::shared_ptr<HubConnection> connection, const ParsedUrl& url) {
  const auto deadline = Clock::now() + kOpenAttemptLimit;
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

net::awaitable<Result<Ok, HubQueryError>> query_hub_info(net::io_context& io, const ParsedUrl& info_url, Logger& log) {
  TESSEL_INFO(log, "Connecting to CAN HUB at " + info_url.redacted());
  auto reply = co_await net::co_spawn(net::make_strand(io), fetch_info(info_url), net::use_awaitable);
  if (reply.error) co_return Err{HubQueryError{std::move(*reply.error)}};
  auto info = decode_info(reply.body);
  if (!info) co_return Err{HubQueryError{info.error().debug()}};
  TESSEL_INFO(log, "Connected to CAN HUB");
  co_return Ok{};
}

net::awaitable<std::pair<HubSender, HubReceiver>> open_hub_socket(net::io_context& io, const ParsedUrl& socket_url,
                                                                  Logger& log) {
  while (true) {
    auto connection = std::make_shared<HubConnection>(io);
    if (co_await net::co_spawn(connection->strand, try_open(connection, socket_url), net::use_awaitable)) {
      co_return std::pair{HubSender(connection), HubReceiver(std::move(connection))};
    }
    TESSEL_ERROR(log, "Error connecting to " + socket_url.redacted() + ". Is the can-hub/router connected?");
  }
}

net::awaitable<Result<Ok, std::string>> send_to_hub(HubSender& sender, const CanBridgeMessage& message) {
  sender.buffer_.clear();
  encode_bridge_message_into(message, sender.buffer_);
  HubConnection* connection = sender.connection_.get();
  auto error = co_await net::co_spawn(connection->strand, write_message(connection, net::buffer(sender.buffer_)),
                                      net::use_awaitable);
  if (error) co_return Err{std::move(*error)};
  co_return Ok{};
}

net::awaitable<HubItem> receive_from_hub(HubReceiver& receiver) {
  auto& connection = receiver.connection_;
  bool restart = false, finished = false;
  if (auto item = connection->take_ready(restart, finished)) {
    if (restart) connection->post_start_read();
    co_return std::move(*item);
  }
  if (finished) co_return HubItem{};
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(HubItem)>(
      [&connection](auto handler) { connection->take_next(std::move(handler)); }, net::use_awaitable);
}

HubSender::HubSender(std::shared_ptr<HubConnection> connection) : connection_(std::move(connection)) {}
HubSender::HubSender(HubSender&&) noexcept = default;
HubSender& HubSender::operator=(HubSender&&) noexcept = default;
HubSender::~HubSender() = default;

HubReceiver::HubReceiver(std::shared_ptr<HubConnection> connection) : connection_(std::move(connection)) {}
HubReceiver::HubReceiver(HubReceiver&&) noexcept = default;
HubReceiver& HubReceiver::operator=(HubReceiver&&) noexcept = default;
HubReceiver::~HubReceiver() = default;

}  // namespace tessel::hub
