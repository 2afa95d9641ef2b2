// What tessel_bridge_dds takes from its command line and environment, read in
// one place. Our own options and ROS 2's `--ros-args` form are both accepted:
//   --can-hub-addr HOST[:PORT]  --node-name NAME  --namespace /NS
//   --topic-prefix /PREFIX      --distro jazzy|humble  --depth 5|10  --reconnect
//   --queue-size N (the history depth and the send queue)
//   --ros-args -p can_hub_addr:=HOST[:PORT] -p reconnect:=true -p queue_size:=N
//              -r __node:=NAME -r __ns:=/NS [--]
// Other `-p` parameters are ignored, as a ROS 2 node ignores undeclared ones.
// ROS_DOMAIN_ID picks the DDS domain as ROS 2 does: unset or empty is domain 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "node/settings.hpp"

namespace tessel::dds {

/// Whose ros_discovery_info layout the node announces itself in.
enum class DiscoveryLayout : std::uint8_t {
  Jazzy,   ///< GID of 16 bytes (Iron and later)
  Humble,  ///< GID of 24 bytes
};

struct DdsSettings {
  node::NodeSettings node;  ///< the hub address, checked; the bridge core forms the URLs
  std::string node_name = "tessel_bridge";
  std::string node_namespace = "/";
  std::string topic_prefix = "/tessel_topics";  ///< absolute, resolved against the namespace
  DiscoveryLayout layout = DiscoveryLayout::Jazzy;
  std::uint32_t history_depth = 5;  ///< like the ROS 1 queues; 10 by option
  std::uint32_t domain_id = 0;

  /// "/tessel_bridge", or "/NS/NAME" in a namespace: what the statuses carry.
  std::string fully_qualified_name() const;
};

/// A setting that cannot be used; `text` says which and why, in English.
struct SettingsError {
  std::string text;
};

/// Reads `args` (without the program name) and the value of ROS_DOMAIN_ID.
[[nodiscard]] Result<DdsSettings, SettingsError> parse_settings(std::span<const std::string_view> args,
                                                                std::optional<std::string_view> ros_domain_id);

/// ROS 2's rules: a node name is letters, digits and underscores, not starting
/// with a digit; a namespace is "/" or "/"-separated such tokens.
bool is_valid_node_name(std::string_view name);
bool is_valid_namespace(std::string_view name);

}  // namespace tessel::dds
