#include "hub/link_socket.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

namespace tessel::hub {

namespace net = boost::asio;
using boost::system::error_code;

void LinkSocket::allow_direct_writes() {
  std::lock_guard lock(gate_);
  open_for_direct_ = true;
}

void LinkSocket::stop_direct_writes() {
  std::lock_guard lock(gate_);
  open_for_direct_ = false;
}

LinkSocket::DirectResult LinkSocket::write_now(net::const_buffer frame) {
  std::lock_guard lock(gate_);
  if (!open_for_direct_ || beast_writing_ || rest_on_its_way_) return {Direct::NotNow, 0, {}};
  // On the descriptor, not the socket object, which belongs to the socket's thread.
  const ssize_t sent = ::send(socket_.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(frame.size())) return {Direct::Written, frame.size(), {}};
  if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
    rest_on_its_way_ = true;
    return {Direct::Partly, sent >= 0 ? static_cast<std::size_t>(sent) : 0, {}};
  }
  return {Direct::Failed, 0, error_code(errno, boost::system::system_category())};
}

net::awaitable<error_code> LinkSocket::write_rest(net::const_buffer rest) {
  error_code ec;
  co_await net::async_write(socket_, rest, net::redirect_error(net::use_awaitable, ec));
  std::unique_ptr<Deferred> deferred;
  {
    std::lock_guard lock(gate_);
    rest_on_its_way_ = false;
    deferred = std::move(deferred_);
  }
  if (deferred) deferred->start(*this);
  co_return ec;
}

}  // namespace tessel::hub
