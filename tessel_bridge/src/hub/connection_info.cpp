// The info query: GET /info, its status and its body as an Info, once or until the
// hub answers.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <optional>

#include "hub/connection.hpp"
#include "hub/lookup.hpp"
#include "hub/ws/error_text.hpp"

namespace tessel::hub {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A slow body is still accepted within its time limit, but a server that trickles
// one without end must not hold the node in start-up, where no watchdog or
// supervisor can help.
constexpr std::uint64_t kMaxInfoBody = 64 * 1024;

struct InfoReply {
  std::vector<std::uint8_t> body;
  std::optional<std::string> error;
};

net::awaitable<InfoReply> fetch_info(const ParsedUrl& url, HubTimeLimits limits) {
  const auto deadline = Clock::now() + limits.info;
  InfoReply reply;
  auto fail = [&reply](const error_code& ec) {
    reply.error = describe_error(ec);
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

}  // namespace tessel::hub
