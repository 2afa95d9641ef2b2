// The sending half: a frame straight into the socket when it can go, the rest on
// the link's context, and the close for programs that leave.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <optional>

#include "hub/connection.hpp"
#include "hub/hub_connection.hpp"
#include "hub/ws/error_text.hpp"

namespace tessel::hub {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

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
  if (ec) co_return describe_error(ec);
  co_return std::nullopt;
}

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
    case Direct::Written:
      return SendProgress::Flushed;
    case Direct::Partly:
      sender.unfinished_ = HubSender::Unfinished::FrameRest;
      sender.rest_begin_ = begin + direct.written;
      return SendProgress::Unfinished;
    case Direct::NotNow:
      // Beast sends it: masking again with the same key restores the payload.
      (void)frame_binary_message(buffer, key);
      sender.unfinished_ = HubSender::Unfinished::Message;
      return SendProgress::Unfinished;
    case Direct::Failed:
      break;
  }
  return Err{describe_error(direct.ec)};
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

net::awaitable<void> close_hub_socket(HubSender& sender, Clock::duration limit) {
  co_await net::co_spawn(sender.connection_->executor, close_stream(sender.connection_, limit), net::use_awaitable);
}

HubSender::HubSender(std::shared_ptr<HubConnection> connection) : connection_(std::move(connection)) {}
HubSender::HubSender(HubSender&&) noexcept = default;
HubSender& HubSender::operator=(HubSender&&) noexcept = default;
HubSender::~HubSender() = default;

}  // namespace tessel::hub
