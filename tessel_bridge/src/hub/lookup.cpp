#include "hub/lookup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>
#include <memory>
#include <optional>

namespace tessel::hub {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;

namespace {

/// The resolver's name for a serialised host: IPv6 without its brackets.
std::string resolvable_host(const ParsedUrl& url) {
  if (url.host.size() >= 2 && url.host.front() == '[') return url.host.substr(1, url.host.size() - 2);
  return url.host;
}

}  // namespace

// The resolver's cancel only takes effect once the lookup returns, so the two race instead.
net::awaitable<Resolved> resolve_before(const ParsedUrl& url, std::chrono::steady_clock::time_point deadline) {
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
          finish(Resolved{boost::beast::error::timeout, {}});
        });
      },
      net::use_awaitable);
}

std::string http_status_text(unsigned status) {
  namespace http = boost::beast::http;
  std::string text = "HTTP " + std::to_string(status);
  if (http::int_to_status(status) != http::status::unknown) {
    const auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    text += " ";
    text.append(phrase.data(), phrase.size());
  }
  return text;
}

}  // namespace tessel::hub
