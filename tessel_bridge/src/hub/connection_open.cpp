// Opening the WebSocket: one attempt within its time limit, and the retries with
// their pauses and lines.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <optional>

#include "hub/connection.hpp"
#include "hub/hub_connection.hpp"
#include "hub/lookup.hpp"
#include "hub/retry_pause.hpp"
#include "hub/ws/error_text.hpp"

namespace tessel::hub {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

/// "3 s", or "300 ms" for a limit that is not whole seconds.
std::string limit_text(Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

/// Why an attempt failed at `stage`, in the words of the operator's line.
std::string open_failure(std::string_view stage, const error_code& ec, Clock::duration attempt_limit) {
  if (ec == beast::error::timeout) return "The hub did not answer within " + limit_text(attempt_limit);
  if (ec == net::error::connection_refused) return "The hub refused the connection";
  return std::string(stage) + ": " + describe_error(ec);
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
  // The sender's direct writes must never wait in the kernel (ws/link_socket.hpp).
  if (!ec) tcp_layer.non_blocking(true, ec);
  if (ec) co_return open_failure("Setting up the connection failed", ec, attempt_limit);

  connection->prepare_handshake();
  websocket::response_type answer;
  co_await socket.async_handshake(answer, url.host_header(), url.target, net::redirect_error(net::use_awaitable, ec));
  if (*expired) ec = beast::error::timeout;
  limit.cancel();
  if (ec == websocket::error::upgrade_declined) {
    co_return "The hub answered the WebSocket upgrade with " + http_status_text(answer.result_int());
  }
  if (ec) co_return open_failure("The WebSocket upgrade failed", ec, attempt_limit);
  connection->finish_opening();
  co_return std::nullopt;
}

}  // namespace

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

}  // namespace tessel::hub
