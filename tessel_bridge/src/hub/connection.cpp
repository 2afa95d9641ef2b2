#include "hub/connection.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
#include <deque>
#include <limits>
#include <span>

#include "hub/client_frame.hpp"
#include "hub/link_socket.hpp"
#include "hub/retry_pause.hpp"
#include "hub/server_frame.hpp"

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
static_assert(kMaxIncomingMessage + 14 <= LinkSocket::kLargestWholeFrame, "the reader takes such a frame whole");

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

/// What runs when a relay is over: the awaiting coroutine's resumption, posted.
struct RelayDone {
  virtual ~RelayDone() = default;
  virtual void post() = 0;
};

template <class Handler>
struct PostedRelayDone final : RelayDone {
  explicit PostedRelayDone(Handler h) : handler(std::move(h)) {}
  void post() override {
    auto executor = net::get_associated_executor(handler);
    net::post(executor, std::move(handler));
  }
  Handler handler;
};

template <class Handler>
std::unique_ptr<RelayDone> make_relay_done(Handler handler) {
  return std::make_unique<PostedRelayDone<Handler>>(std::move(handler));
}

/// The one stream both halves use. It is touched only on `executor`, whose context
/// one thread runs: Beast wants a concurrent read and write initiated from one
/// implicit strand, and a real strand would cost a dispatch on every step. Under
/// the WebSocket lies a plain socket (Beast's timed stream wraps every read and
/// write in an operation of its own, and the link needs no timeout once open),
/// through which the sender writes its frames directly when it can (LinkSocket).
///
/// Receiving is the receiver's own call, with no task of its own: it takes a whole
/// binary message, a ping or a pong straight from LinkSocket's read buffer (often
/// several from one read, without waiting), answers a ping through Beast, and
/// leaves every other frame to Beast's read, which applies the protocol's rules.
class HubConnection : public std::enable_shared_from_this<HubConnection> {
 public:
  using Executor = net::io_context::executor_type;

  explicit HubConnection(net::io_context& io) : executor(io.get_executor()), socket(executor) {}

  Executor executor;
  websocket::stream<LinkSocket> socket;
  bool closing = false;  ///< close_hub_socket has begun: what the receiver meets now is the end

  // Beast answers pings and closes itself and reports them only here, in the
  // middle of one of its reads; they become items so that a ping alone completes
  // a receive, and they come before the message that read brings.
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

  /// Starts handing items to `handle` on the socket's context, until it returns
  /// false or has been handed the End; then `done` runs, posted. One relay at a
  /// time. Each read, wait or pong under way keeps the link alive.
  void start_relay(ItemHandler handle, std::unique_ptr<RelayDone> done) {
    handle_ = std::move(handle);
    done_ = std::move(done);
    pump();
  }

 private:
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
    LinkSocket& link = socket.next_layer();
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
          link.async_fill([self = shared_from_this()] { self->pump(); });
          return Next::Waiting;
        }
        // A failed or ended stream is Beast's to report, as it reports it.
      }
      beast_reading_ = true;
      socket.async_read(message_, [self = shared_from_this()](error_code ec, std::size_t) {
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
    const websocket::ping_data pong(reinterpret_cast<const char*>(current_.payload.data()), current_.payload.size());
    socket.async_pong(pong, [self = shared_from_this()](error_code ec) {
      if (ec) self->fail(ec);
      if (self->hand_over()) self->pump();
    });
  }

  /// The link failed: the error is the next item, and End every one after it.
  void fail(const error_code& ec) {
    socket.next_layer().stop_direct_writes();
    ended_ = true;
    ready_.push_back(HubItem{HubItem::Kind::Error, {}, describe(ec), std::nullopt});
  }

  // A link whose reading failed or ended takes no more direct frames: a send then
  // meets the WebSocket's own state, as it would without them.
  void after_beast_read(const error_code& ec) {
    // The close exchange is complete (closed), or our own close finishes it: the end.
    if (ec == websocket::error::closed || closing) {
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
  beast::flat_buffer message_;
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
  socket.next_layer().begin_frames();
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
  connection->socket.next_layer().note_orderly_close();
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

namespace {

/// Starts the relay on the link's context and waits for its end.
net::awaitable<void> relay_on_link(HubConnection* connection, ItemHandler handle) {
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [connection, &handle](auto done) {
        connection->start_relay(std::move(handle), make_relay_done(std::move(done)));
      },
      net::use_awaitable);
}

}  // namespace

net::awaitable<void> relay_from_hub(HubReceiver& receiver, ItemHandler handle) {
  HubConnection* connection = receiver.connection_.get();
  if (connection->executor.running_in_this_thread()) return relay_on_link(connection, std::move(handle));
  return net::co_spawn(connection->executor, relay_on_link(connection, std::move(handle)), net::use_awaitable);
}

net::awaitable<HubItem> receive_from_hub(HubReceiver& receiver) {
  HubItem received;
  co_await relay_from_hub(receiver, [&received](const HubItem& item) {
    received = item;
    return false;
  });
  co_return received;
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
