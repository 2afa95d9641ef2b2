#include "hub/connection.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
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
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <limits>

#include "base/handover.hpp"
#include "base/task_failure.hpp"
#include "hub/client_frame.hpp"
#include "hub/link_socket.hpp"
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

/// "HTTP 404 Not Found": the status with its standard reason phrase. The server's
/// own phrase is not shown: it is outside text, and a number says enough.
std::string http_status_text(unsigned status) {
  std::string text = "HTTP " + std::to_string(status);
  if (http::int_to_status(status) != http::status::unknown) {
    const auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    text += " ";
    text.append(phrase.data(), phrase.size());
  }
  return text;
}

/// "3 s", or "300 ms" for a limit that is not whole seconds.
std::string limit_text(Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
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
  // A web server that is not the hub, or a hub in trouble, answers with an error
  // status; its page is no Info, and an empty page would decode as one.
  if (const unsigned status = parser.get().result_int(); status < 200 || status > 299) {
    reply.error = http_status_text(status);
    co_return reply;
  }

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
/// implicit strand, and a real strand would cost a dispatch on every step. Under
/// the WebSocket lies a plain socket (Beast's timed stream wraps every read and
/// write in an operation of its own, and the link needs no timeout once open),
/// through which the sender writes its frames directly when it can (LinkSocket).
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
  websocket::stream<LinkSocket> socket;
  Handover<HubItem> items{kReadAhead};
  bool closing = false;  ///< close_hub_socket has begun: what the reader meets now is the end

  /// Starts the reader once the handshake is done. Its failure is fatal like any
  /// other task's: without it the bridge would wait for items that never come.
  void start_reading() { net::co_spawn(executor, read_items(shared_from_this()), rethrow_task_failure); }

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
        // Beast answers it next; nothing of the sender's may follow that answer.
        socket.next_layer().stop_direct_writes();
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
  // A link whose reading failed or ended takes no more direct frames: a send then
  // meets the WebSocket's own state, as it would without them.
  static net::awaitable<void> read_items(std::shared_ptr<HubConnection> self) {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await self->socket.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec == websocket::error::closed) break;  // the close exchange is complete: the end
      // Our own close cancels this read and finishes the exchange itself.
      if (self->closing) break;
      if (ec) {
        self->socket.next_layer().stop_direct_writes();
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
      if (!co_await self->items.push(std::move(item))) break;  // the receiver is gone
    }
    self->socket.next_layer().stop_direct_writes();
    self->items.close();
  }
};

namespace {

/// What send_to_hub_now left, written on the socket's context: the rest of a
/// direct frame, or a whole message through Beast. The error's description when
/// it failed.
net::awaitable<std::optional<std::string>> write_unfinished(HubConnection* connection, bool frame_rest,
                                                            net::const_buffer bytes) {
  error_code ec;
  if (frame_rest) {
    ec = co_await connection->socket.next_layer().write_rest(bytes);
  } else {
    co_await connection->socket.async_write(bytes, net::redirect_error(net::use_awaitable, ec));
  }
  if (ec) co_return describe(ec);
  co_return std::nullopt;
}

/// Why an attempt failed at `stage`, in the words of the operator's line.
std::string open_failure(std::string_view stage, const error_code& ec, Clock::duration attempt_limit) {
  if (ec == beast::error::timeout) return "The hub did not answer within " + limit_text(attempt_limit);
  if (ec == net::error::connection_refused) return "The hub refused the connection";
  return std::string(stage) + ": " + describe(ec);
}

/// One attempt to open the socket; why it failed, or nullopt once it is open.
net::awaitable<std::optional<std::string>> try_open(std::shared_ptr<HubConnection> connection, const ParsedUrl& url,
                                                    Clock::duration attempt_limit) {
  const auto deadline = Clock::now() + attempt_limit;
  auto resolved = co_await resolve_before(url, deadline);
  if (resolved.error) co_return open_failure("Resolving the hub's host failed", resolved.error, attempt_limit);

  auto& socket = connection->socket;
  auto& tcp_layer = beast::get_lowest_layer(socket);
  // Connecting and the handshake share the attempt's limit: when it passes, the
  // timer closes the socket, which ends the step that waits.
  auto expired = std::make_shared<bool>(false);
  net::steady_timer limit(connection->executor, deadline);
  limit.async_wait([connection, expired](error_code ec) {
    if (ec) return;
    *expired = true;
    beast::get_lowest_layer(connection->socket).close(ec);
  });
  error_code ec;
  co_await net::async_connect(tcp_layer, resolved.endpoints, net::redirect_error(net::use_awaitable, ec));
  if (*expired) ec = beast::error::timeout;
  if (ec) co_return open_failure("Connecting to the hub failed", ec, attempt_limit);
  // Every frame is a small message of its own, flushed before the next: Nagle would
  // hold each one back until the hub acknowledged the one before.
  tcp_layer.set_option(tcp::no_delay(true), ec);
  // The sender's direct writes must never wait in the kernel (LinkSocket).
  if (!ec) tcp_layer.non_blocking(true, ec);
  if (ec) co_return open_failure("Setting up the connection failed", ec, attempt_limit);

  // Only the handshake's own headers go out: no User-Agent. Beast writes the
  // Connection value in lower case; small hub servers compare it byte for byte.
  socket.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(http::field::user_agent);
    request.set(http::field::connection, "Upgrade");
  }));
  socket.read_message_max(kMaxIncomingMessage);
  websocket::response_type answer;
  co_await socket.async_handshake(answer, url.host_header(), url.target, net::redirect_error(net::use_awaitable, ec));
  if (*expired) ec = beast::error::timeout;
  limit.cancel();
  if (ec == websocket::error::upgrade_declined) {
    co_return "The hub answered the WebSocket upgrade with " + http_status_text(answer.result_int());
  }
  if (ec) co_return open_failure("The WebSocket upgrade failed", ec, attempt_limit);

  // The bridge's watchdog decides when the link is dead, not the stream.
  socket.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  socket.binary(true);
  socket.control_callback([raw = connection.get()](websocket::frame_type kind, beast::string_view payload) {
    raw->on_control(kind, payload);
  });
  socket.next_layer().allow_direct_writes();
  co_return std::nullopt;
}

/// The info query without its log lines: GET, status, decode.
net::awaitable<Result<Info, HubQueryError>> ask_for_info(net::io_context& io, const ParsedUrl& info_url,
                                                         HubTimeLimits limits) {
  auto reply = co_await net::co_spawn(net::make_strand(io), fetch_info(info_url, limits), net::use_awaitable);
  if (reply.error) co_return Err{HubQueryError{std::move(*reply.error)}};
  auto info = decode_info(reply.body);
  if (!info) co_return Err{HubQueryError{info.error().debug()}};
  co_return std::move(info).value();
}

}  // namespace

// ---- Operations -------------------------------------------------------------

net::awaitable<Result<Info, HubQueryError>> query_hub_info(net::io_context& io, const ParsedUrl& info_url, Logger& log,
                                                           HubTimeLimits limits) {
  TESSEL_INFO(log, "Connecting to CAN HUB at " + info_url.redacted());
  auto info = co_await ask_for_info(io, info_url, limits);
  if (info) TESSEL_INFO(log, "Connected to CAN HUB");
  co_return info;
}

net::awaitable<Info> wait_for_hub_info(net::io_context& io, const ParsedUrl& info_url, Logger& log,
                                       HubTimeLimits limits, HubWaitPacing pacing) {
  TESSEL_INFO(log, "Connecting to CAN HUB at " + info_url.redacted());
  net::steady_timer timer(co_await net::this_coro::executor);
  auto pause = pacing.first_pause;
  std::optional<Clock::time_point> last_line;
  for (;;) {
    auto info = co_await ask_for_info(io, info_url, limits);
    if (info) {
      TESSEL_INFO(log, "Connected to CAN HUB");
      co_return std::move(info).value();
    }
    // One line says what the node waits for and why; a hub that stays away for
    // minutes must not fill the console and /rosout.
    const auto now = Clock::now();
    if (!last_line || now - *last_line >= pacing.line_interval) {
      TESSEL_WARN(log, "Waiting for CAN HUB at " + info_url.redacted() + ": " + info.error().debug);
      last_line = now;
    }
    timer.expires_after(pause);
    error_code ignored;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ignored));
    pause = std::min(pause * 2, pacing.longest_pause);
  }
}

net::awaitable<std::pair<HubSender, HubReceiver>> open_hub_socket(net::io_context& io, const ParsedUrl& socket_url,
                                                                  Logger& log, HubTimeLimits limits) {
  RetryPause pause;
  net::steady_timer timer(io);
  std::optional<std::string> last_cause;
  while (true) {
    auto connection = std::make_shared<HubConnection>(io);
    const auto started = Clock::now();
    auto failure = co_await net::co_spawn(connection->executor, try_open(connection, socket_url, limits.open_attempt),
                                          net::use_awaitable);
    if (!failure) {
      connection->start_reading();
      co_return std::pair{HubSender(connection), HubReceiver(std::move(connection))};
    }
    TESSEL_ERROR(log, "Error connecting to " + socket_url.redacted() + ". Is the can-hub/router connected?");
    // The retry line stays the same; the cause is said once, and again when it changes.
    if (failure != last_cause) {
      TESSEL_ERROR(log, *failure);
      last_cause = std::move(failure);
    }
    const auto wait = pause.after_failure(Clock::now() - started, limits.open_attempt);
    if (wait > RetryPause::Duration::zero()) {
      timer.expires_after(wait);
      error_code ignored;
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ignored));
    }
  }
}

net::awaitable<Result<Ok, std::string>> send_to_hub(HubSender& sender, const CanBridgeMessage& message) {
  auto now = send_to_hub_now(sender, message);
  if (!now) co_return Err{std::move(now).error()};
  if (*now == SendProgress::Flushed) co_return Ok{};
  co_return co_await finish_send_to_hub(sender);
}

Result<SendProgress, std::string> send_to_hub_now(HubSender& sender, const CanBridgeMessage& message) {
  auto& buffer = sender.buffer_;
  buffer.resize(kMaxClientFrameHeader);
  encode_bridge_message_into(message, buffer);
  LinkSocket& link = sender.connection_->socket.next_layer();
  const std::uint32_t key = sender.mask_keys_.next();
  const std::size_t begin = frame_binary_message(buffer, key);
  const auto direct = link.write_now(net::buffer(buffer.data() + begin, buffer.size() - begin));
  switch (direct.outcome) {
    case LinkSocket::Direct::Written:
      return SendProgress::Flushed;
    case LinkSocket::Direct::Partly:
      sender.unfinished_ = HubSender::Unfinished::FrameRest;
      sender.rest_begin_ = begin + direct.written;
      return SendProgress::Unfinished;
    case LinkSocket::Direct::NotNow:
      // Beast sends it: masking again with the same key restores the payload.
      (void)frame_binary_message(buffer, key);
      sender.unfinished_ = HubSender::Unfinished::Message;
      return SendProgress::Unfinished;
    case LinkSocket::Direct::Failed:
      break;
  }
  return Err{describe(direct.ec)};
}

net::awaitable<Result<Ok, std::string>> finish_send_to_hub(HubSender& sender) {
  HubConnection* connection = sender.connection_.get();
  const auto& buffer = sender.buffer_;
  const auto unfinished = std::exchange(sender.unfinished_, HubSender::Unfinished::Nothing);
  if (unfinished == HubSender::Unfinished::Nothing) co_return Ok{};
  const bool frame_rest = unfinished == HubSender::Unfinished::FrameRest;
  const std::size_t begin = frame_rest ? sender.rest_begin_ : kMaxClientFrameHeader;
  auto write = write_unfinished(connection, frame_rest, net::buffer(buffer.data() + begin, buffer.size() - begin));
  // From another thread it hops to the socket's and back.
  auto error = connection->executor.running_in_this_thread()
                   ? co_await std::move(write)
                   : co_await net::co_spawn(connection->executor, std::move(write), net::use_awaitable);
  if (error) co_return Err{std::move(*error)};
  co_return Ok{};
}

namespace {

net::awaitable<void> close_stream(std::shared_ptr<HubConnection> connection, Clock::duration limit) {
  // Nothing of the sender's may follow the close frame.
  connection->socket.next_layer().stop_direct_writes();
  // A hub that never answers the close must not hold the caller: the timer drops
  // the connection, which ends the close with an error.
  net::steady_timer timer(connection->executor, limit);
  timer.async_wait([connection](error_code ec) {
    if (!ec) beast::get_lowest_layer(connection->socket).close(ec);
  });
  connection->closing = true;
  error_code ec;
  co_await connection->socket.async_close(websocket::close_code::normal, net::redirect_error(net::use_awaitable, ec));
  timer.cancel();
  // A close that failed at once (a broken link) left the socket open, and with it
  // the reader's read: the TCP connection goes either way, so that the reader ends.
  beast::get_lowest_layer(connection->socket).close();
}

}  // namespace

net::awaitable<void> close_hub_socket(HubSender& sender, Clock::duration limit) {
  co_await net::co_spawn(sender.connection_->executor, close_stream(sender.connection_, limit), net::use_awaitable);
}

net::awaitable<HubItem> receive_from_hub(HubReceiver& receiver) {
  auto& items = receiver.connection_->items;
  std::optional<HubItem> item;
  while (!items.try_take(item)) co_await items.wait_ready();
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
