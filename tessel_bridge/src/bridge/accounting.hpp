// The two /diagnostics statuses, built once a second from the counters
// (counters.hpp) and what the hub said of itself at /info. Pure: no ROS, no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/counters.hpp"
#include "bridge/ports.hpp"
#include "hub/schema.hpp"

namespace tessel::bridge {

/// Where the link to the hub stands.
enum class LinkState : std::uint8_t {
  Connecting,    ///< the endpoints exist, the hub has not been reached yet
  Open,          ///< frames flow
  Reconnecting,  ///< the link was lost; the node opens it again
};

/// What the hub link status shows beside the counters.
struct LinkDescription {
  std::string node_name;    ///< the node's resolved name
  std::string hub_address;  ///< password shown as ***
  hub::Info info;           ///< what the hub said at /info; its defaults before it answered
  LinkState state = LinkState::Open;
};

/// The two statuses, "<node>: hub link" and "<node>: frames", for the period from
/// `before` to `now`. The hub link status is WARN while the link is not open. Each is WARN when a period saw loss
/// indicated by the hub or any frame or message dropped, refused or undecodable; OK again after a clean period. Frames
/// that the routing rule does not publish (standard identifiers, channels 14-31) are counted without a warning.
/// "Frames/s from hub" counts the frames published, each once.
std::vector<StatusReport> build_statuses(const LinkDescription& link, const CounterSnapshot& before,
                                         const CounterSnapshot& now, std::chrono::duration<double> period);

}  // namespace tessel::bridge
