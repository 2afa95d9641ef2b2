/*
 * Holds the out-of-line parts of LinkSocket: a gate that lets a direct write into the kernel only
 * while no Beast write or unfinished rest is under way, the rest's completion that releases any
 * Beast write deferred behind it, non-blocking reads into the read buffer, the immediate close,
 * and how many buffered bytes Beast may take in each read mode. allow_direct_writes opens the gate
 * once the WebSocket is open; stop_direct_writes and close_now shut it.
 */
#include "hub/link_socket.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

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
  // NotNow leaves the frame untouched, so the caller can hand it to Beast; while a rest is on its
  // way, a second direct frame would interleave with it.
  if (!open_for_direct_ || beast_writing_ || rest_on_its_way_) return {Direct::NotNow, 0, {}};
  // On the descriptor, not the socket object, which belongs to the socket's thread.
  const ssize_t sent = ::send(socket_.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(frame.size())) return {Direct::Written, frame.size(), {}};
  // A 200-byte frame of which the kernel takes 120 returns Partly with 120; a full buffer (EAGAIN)
  // returns Partly with 0, so write_rest sends it all.
  if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
    rest_on_its_way_ = true;
    return {Direct::Partly, sent >= 0 ? static_cast<std::size_t>(sent) : 0, {}};
  }
  return {Direct::Failed, 0, error_code(errno, boost::system::system_category())};
}

net::awaitable<error_code> LinkSocket::write_rest(net::const_buffer rest) {
  error_code ec;
  co_await net::async_write(socket_, rest, net::redirect_error(net::use_awaitable, ec));
  // The flag drops and the deferred write is taken under the lock, but started only after the lock
  // is released, since write_for_beast locks gate_ itself.
  std::unique_ptr<Deferred> deferred;
  {
    std::lock_guard lock(gate_);
    rest_on_its_way_ = false;
    deferred = std::move(deferred_);
  }
  if (deferred) deferred->start(*this);
  co_return ec;
}

void LinkSocket::make_room() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (kReadBuffer - end_ < kLargestWholeFrame) {
    // What is left is the start of one frame: moving it keeps room for the whole frame.
    std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
}

bool LinkSocket::read_now() {
  if (read_error_) return false;
  make_room();
  const ssize_t got = ::recv(socket_.native_handle(), in_.get() + end_, kReadBuffer - end_, MSG_DONTWAIT);
  if (got > 0) {
    end_ += static_cast<std::size_t>(got);
    return true;
  }
  // Zero bytes means the hub ended its side; kept as eof, after which every read_now returns false
  // at once.
  if (got == 0) {
    read_error_ = net::error::eof;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    read_error_ = error_code(errno, boost::system::system_category());
  }
  return false;
}

void LinkSocket::close_now(error_code& ec) {
  stop_direct_writes();  // no direct write may meet a closed descriptor
  error_code not_connected;
  socket_.shutdown(next_layer_type::shutdown_send, not_connected);
  socket_.close(ec);
}

std::size_t LinkSocket::servable(std::size_t room) {
  const auto bytes = buffered();
  switch (read_mode_) {
    case ReadMode::ReplyHead: {
      // Only up to the head's end: the first frames may follow it in the same read.
      static constexpr char kHeadEnd[] = "\r\n\r\n";
      // reply_head_matched_ carries over between calls, so an end split across reads is found:
      // "\r\n" then "\r\nX" reaches 4 at i=1, serving 2 bytes and leaving X.
      const std::size_t limit = std::min(room, bytes.size());
      for (std::size_t i = 0; i < limit; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == kHeadEnd[reply_head_matched_]) {
          ++reply_head_matched_;
        } else {
          // A mismatched '\r' may start a new match, so the count restarts at 1.
          reply_head_matched_ = c == '\r' ? 1 : 0;
        }
        if (reply_head_matched_ == 4) {
          read_mode_ = ReadMode::Anything;
          return i + 1;
        }
      }
      return limit;
    }
    case ReadMode::Anything:
      return std::min(room, bytes.size());
    case ReadMode::Frames:
      // A new frame needs its whole head buffered, else 0 asks for more; count is then capped by
      // what is left of that frame.
      if (beast_frame_left_ == 0) {
        const auto head = read_frame_head(bytes);
        if (!head) return 0;
        beast_frame_left_ = head->frame_size();
      }
      const auto count =
          static_cast<std::size_t>(std::min<std::uint64_t>(beast_frame_left_, std::min(room, bytes.size())));
      beast_frame_left_ -= count;
      return count;
  }
  return 0;
}

}  // namespace tessel::hub
