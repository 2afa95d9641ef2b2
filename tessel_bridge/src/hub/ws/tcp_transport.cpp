/*
 * Reads and writes the TCP socket without blocking. A call that would block returns 0 and leaves
 * ec unset.
 */
#include "hub/ws/tcp_transport.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace tessel::hub {

using boost::system::error_code;

std::size_t TcpTransport::read_now(boost::asio::mutable_buffer into, error_code& ec) {
  const ssize_t got = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  if (got > 0) return static_cast<std::size_t>(got);
  // recv returning 0 means the peer closed its side, reported as eof.
  if (got == 0) {
    ec = boost::asio::error::eof;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec = error_code(errno, boost::system::system_category());
  }
  return 0;
}

std::size_t TcpTransport::write_now(boost::asio::const_buffer bytes, error_code& ec) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
  const ssize_t sent = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, boost::system::system_category());
  return 0;
}

}  // namespace tessel::hub
