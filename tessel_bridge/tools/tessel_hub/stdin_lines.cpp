#include "stdin_lines.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>

namespace tessel::hub_tool {

boost::asio::awaitable<std::optional<std::string>> StdinLines::next() {
  namespace asio = boost::asio;
  auto caller = co_await asio::this_coro::executor;
  std::optional<std::string> line;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &line, caller](auto handler) {
        asio::post(reader_, [&line, caller, handler = std::move(handler)]() mutable {
          std::string text;
          if (std::getline(std::cin, text)) line = std::move(text);
          asio::post(caller, std::move(handler));
        });
      },
      asio::use_awaitable);
  co_return line;
}

}  // namespace tessel::hub_tool
