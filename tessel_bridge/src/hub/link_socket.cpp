#include "hub/link_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tessel::hub {

namespace net = boost::asio;
using boost::system::error_code;

std::size_t LinkSocket::write_now(net::const_buffer frame, error_code& ec) {
  const std::size_t written = socket_.write_some(frame, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  return written;
}

net::awaitable<error_code> LinkSocket::write_rest(net::const_buffer rest) {
  rest_on_its_way_ = true;
  error_code ec;
  co_await net::async_write(socket_, rest, net::redirect_error(net::use_awaitable, ec));
  rest_on_its_way_ = false;
  if (deferred_) std::exchange(deferred_, nullptr)->start(*this);
  co_return ec;
}

}  // namespace tessel::hub
