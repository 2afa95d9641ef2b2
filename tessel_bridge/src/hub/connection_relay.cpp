// The receiving half: the relay's calls, on the link's context.
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/connection.hpp"
#include "hub/hub_connection.hpp"

namespace tessel::hub {

namespace net = boost::asio;

namespace {

/// Starts the relay on the link's context and waits for its end.
net::awaitable<void> relay_on_link(HubConnection* connection, ItemHandler handle) {
  // The coroutine stays suspended until the relay calls the completion wrapped by make_relay_done;
  // handle is moved out while the initiation runs.
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [connection, &handle](auto done) {
        connection->start_relay(std::move(handle), make_relay_done(std::move(done)));
      },
      net::use_awaitable);
}

}  // namespace

net::awaitable<void> relay_from_hub(HubReceiver& receiver, ItemHandler handle) {
  HubConnection* connection = receiver.connection_.get();
  // Already on the link's thread, the relay runs in the caller's coroutine; from any other thread
  // co_spawn runs it on the link's executor and resumes the caller when it ends.
  if (connection->executor.running_in_this_thread()) return relay_on_link(connection, std::move(handle));
  return net::co_spawn(connection->executor, relay_on_link(connection, std::move(handle)), net::use_awaitable);
}

void drop_hub_link(HubReceiver& receiver) {
  auto& link = receiver.connection_->socket.next_layer();
  // Direct writes stop first so that none meets the shut socket; cancel ends the socket's pending
  // operations, and errors are ignored because the link is being dropped either way.
  link.stop_direct_writes();
  boost::system::error_code ignored;
  auto& tcp = link.next_layer().next_layer();
  tcp.shutdown(net::socket_base::shutdown_both, ignored);
  tcp.cancel(ignored);
}

net::awaitable<HubItem> receive_from_hub(HubReceiver& receiver) {
  HubItem received;
  // Returning false after the first item makes it the one returned; a relay that ends without an
  // item leaves a default HubItem.
  co_await relay_from_hub(receiver, [&received](const HubItem& item) {
    received = item;
    return false;
  });
  co_return received;
}

HubReceiver::HubReceiver(std::shared_ptr<HubConnection> connection) : connection_(std::move(connection)) {}
HubReceiver::HubReceiver(HubReceiver&&) noexcept = default;
HubReceiver& HubReceiver::operator=(HubReceiver&&) noexcept = default;
HubReceiver::~HubReceiver() = default;

}  // namespace tessel::hub
