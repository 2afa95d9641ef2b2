// The settings every program on the bridge reads, checked once for all of them:
// an adapter reads them its own way (ROS parameters, a command line) and hands
// the node layer this value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessel::node {

inline constexpr std::uint32_t kDefaultQueueSize = 5;

struct NodeSettings {
  std::string hub_address;    ///< can_hub_addr as given; never blank, never a URL
  bool wait_for_hub = false;  ///< a failed /info query waits for the hub instead of ending the node
  bool reconnect = false;     ///< a lost link is opened again instead of ending the node
  /// Frames each topic's queue holds (every publisher's, the send subscription's and
  /// the send queue in front of the hub): the design's five, more for a busy bus.
  std::uint32_t queue_size = kDefaultQueueSize;
};

/// Why a hub address is refused at start.
struct SettingsError {
  enum class Kind {
    /// Empty or only white space: the URL would name a host made of its path
    /// ("ws://" + "" + "/orv-bridge" is the host "orv-bridge").
    BlankHubAddress,
    /// Not HOST[:PORT]: a scheme, a path, spaces around it or a bad port (hub/url.hpp).
    BadHubAddress,
  };
  Kind kind;
  std::string line;  ///< for BadHubAddress: the one line that says so, naming the parameter
};

/// `hub_address_name` is how the program's user gave the address (can_hub_addr,
/// --can-hub-addr): the refusing line names it.
[[nodiscard]] Result<NodeSettings, SettingsError> make_node_settings(std::string_view hub_address_name,
                                                                     std::string hub_address, bool wait_for_hub);

/// True when `text` holds nothing but white space (or nothing).
bool is_blank(std::string_view text);

}  // namespace tessel::node
