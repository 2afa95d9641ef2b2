// The node's dealings with the hub over the network: the /info query
// (connection_info.cpp), the WebSocket open with its retries (connection_open.cpp),
// and the two halves of the open socket: the receiver's relay
// (connection_relay.cpp, over ws/relay.hpp) and the sender's writes and close
// (connection_send.cpp).
// The socket lives on the context given to open_hub_socket, which exactly one
// thread must run: its reads and writes then need no strand. A sender and a
// receiver may be used from different coroutines at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.hpp"
#include "base/result.hpp"
#include "hub/schema.hpp"
#include "hub/url.hpp"
#include "hub/ws/client_frame.hpp"
#include "hub/ws/item.hpp"

namespace tessel::hub {

inline constexpr std::string_view kHubInfoFailureCause = "Failed to connect to CAN HUB. Consider Upgrading firmware?";

/// How long the hub may take. The node uses the defaults; tests shorten them.
/// Passed by value: the coroutines may outlive a caller's temporary.
struct HubTimeLimits {
  /// Connecting, sending the info request and reading the reply head.
  std::chrono::steady_clock::duration info = std::chrono::seconds(1);
  /// The info body after its head: slow bodies pass, endless ones do not.
  std::chrono::steady_clock::duration info_body = std::chrono::seconds(5);
  /// One WebSocket attempt: resolving, connecting and the handshake.
  std::chrono::steady_clock::duration open_attempt = std::chrono::seconds(3);
};

/// Why the info query failed; `debug` is the error's debug description, or
/// "HTTP 404 Not Found" for an answer whose status is not 2xx.
struct HubQueryError {
  std::string debug;
};

/// Logs "Connecting to CAN HUB at <url>" (password shown as ***), GETs the info URL
/// (`limits.info` for connect, request and reply head; then `limits.info_body` and
/// 64 KiB for the body), requires a 2xx status, decodes the body as Info, logs
/// "Connected to CAN HUB" and gives the Info. The caller stops the node with
/// kHubInfoFailureCause.
boost::asio::awaitable<Result<Info, HubQueryError>> query_hub_info(boost::asio::io_context& io,
                                                                   const ParsedUrl& info_url, Logger& log,
                                                                   HubTimeLimits limits = {});

/// How a node that waits for its hub paces its info queries and its waiting line.
struct HubWaitPacing {
  /// The pause after the first failed query; it doubles after each further one...
  std::chrono::steady_clock::duration first_pause = std::chrono::milliseconds(500);
  /// ...up to this, so a hub that comes up is found within about this long.
  std::chrono::steady_clock::duration longest_pause = std::chrono::seconds(2);
  /// The waiting line appears at the first failure and then at most this often.
  std::chrono::steady_clock::duration line_interval = std::chrono::seconds(30);
};

/// query_hub_info for a hub that may not be up yet (a robot that boots before it,
/// a hub that restarts): a failed query is tried again after a pause until one
/// succeeds. Logs "Connecting to CAN HUB at <url>" once, WARN "Waiting for CAN HUB
/// at <url>: <why>" at the first failure and then at most once per
/// `pacing.line_interval`, and "Connected to CAN HUB" when the hub answers.
boost::asio::awaitable<Info> wait_for_hub_info(boost::asio::io_context& io, const ParsedUrl& info_url, Logger& log,
                                               HubTimeLimits limits = {}, HubWaitPacing pacing = {});

class HubConnection;  // the shared WebSocket stream

/// Where send_to_hub_now left a message.
enum class SendProgress {
  Flushed,     ///< all of it is in the kernel's buffer
  Unfinished,  ///< finish_send_to_hub must finish it before the next message
};

class HubSender {
 public:
  explicit HubSender(std::shared_ptr<HubConnection> connection);
  HubSender(HubSender&&) noexcept;
  HubSender& operator=(HubSender&&) noexcept;
  ~HubSender();

 private:
  friend Result<SendProgress, std::string> send_to_hub_now(HubSender&, const CanBridgeMessage&);
  friend boost::asio::awaitable<Result<Ok, std::string>> finish_send_to_hub(HubSender&);
  friend boost::asio::awaitable<void> close_hub_socket(HubSender&, std::chrono::steady_clock::duration);
  enum class Unfinished { Nothing, Message, FrameRest };

  std::shared_ptr<HubConnection> connection_;
  std::vector<std::uint8_t> buffer_;  // reused: room for a frame header, then the encoded message
  Unfinished unfinished_ = Unfinished::Nothing;
  std::size_t rest_begin_ = 0;  // FrameRest: where in buffer_ the unwritten rest begins
  MaskKeys mask_keys_;
};

class HubReceiver {
 public:
  explicit HubReceiver(std::shared_ptr<HubConnection> connection);
  HubReceiver(HubReceiver&&) noexcept;
  HubReceiver& operator=(HubReceiver&&) noexcept;
  ~HubReceiver();

 private:
  friend boost::asio::awaitable<void> relay_from_hub(HubReceiver&, ItemHandler);
  friend void drop_hub_link(HubReceiver&);
  std::shared_ptr<HubConnection> connection_;
};

/// Tries until the WebSocket is open, each attempt within `limits.open_attempt`,
/// logging "Error connecting to <url>. Is the can-hub/router connected?" at ERROR
/// for each failure and pausing after quick failures as RetryPause says. When a
/// failure's cause differs from the previous failure's (the first one included),
/// one more ERROR line names it ("The hub answered the WebSocket upgrade with HTTP
/// 403 Forbidden"). `io` must be run by exactly one thread; the socket's reads and
/// writes happen there.
boost::asio::awaitable<std::pair<HubSender, HubReceiver>> open_hub_socket(boost::asio::io_context& io,
                                                                          const ParsedUrl& socket_url, Logger& log,
                                                                          HubTimeLimits limits = {});

/// Encodes and sends one binary message; returns once it is flushed. Called on the
/// socket's context it writes at once; from elsewhere it hops there and back. The
/// error is the WebSocket layer's or the socket's debug description.
boost::asio::awaitable<Result<Ok, std::string>> send_to_hub(HubSender& sender, const CanBridgeMessage& message);

/// send_to_hub's first step, without waiting, for a caller that sends often, on any
/// thread: with nothing else being written, the frame goes straight to the kernel
/// (Flushed when it took all of it). Otherwise the message or its rest waits in the
/// sender (Unfinished) for finish_send_to_hub.
[[nodiscard]] Result<SendProgress, std::string> send_to_hub_now(HubSender& sender, const CanBridgeMessage& message);

/// Sends what send_to_hub_now left and returns once it is flushed.
boost::asio::awaitable<Result<Ok, std::string>> finish_send_to_hub(HubSender& sender);

/// Ends the link in order: sends a WebSocket close (normal) after what was sent
/// before, and returns once the hub has answered it, or after `limit`, when the TCP
/// connection is dropped instead. The receiving half then comes to its End, with no
/// Error before it. For a program that leaves; the node never closes its link.
boost::asio::awaitable<void> close_hub_socket(HubSender& sender, std::chrono::steady_clock::duration limit);

/// Hands the items to `handle` one after another, on the socket's context, until it
/// returns false or has been handed the End; returns then. Frames that are already
/// read are handed over without a wait, a hop or a coroutine of their own; the item
/// is valid during the call only. After the end or an error, every later item is
/// End. One relay or receive at a time.
boost::asio::awaitable<void> relay_from_hub(HubReceiver& receiver, ItemHandler handle);

/// Stops reading from the hub at once, on the socket's context: a relay or
/// receive that waits comes to an Error item now (or the End), and so does every
/// later one. For a program that gives the link up without a word to the hub.
void drop_hub_link(HubReceiver& receiver);

/// The next item: relay_from_hub for one item. After the end or an error, every
/// later call gives End at once.
boost::asio::awaitable<HubItem> receive_from_hub(HubReceiver& receiver);

}  // namespace tessel::hub
