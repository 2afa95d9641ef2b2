// The hub library's own view of the link that a sender and a receiver share: the
// WebSocket over TCP (ws/relay.hpp). Not for the library's users.
#pragma once

#include <boost/asio/io_context.hpp>

#include "hub/ws/relay.hpp"

namespace tessel::hub {

class HubConnection : public Link<TcpTransport> {
 public:
  explicit HubConnection(boost::asio::io_context& io) : Link(io.get_executor(), io.get_executor()) {}
};

}  // namespace tessel::hub
