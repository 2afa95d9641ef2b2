// ROS 2 topic names and the DDS topics under them: a ROS 2 middleware carries the
// topic /a/b as the DDS topic "rt/a/b".
#pragma once

#include <string>
#include <string_view>

namespace tessel::dds {

inline constexpr std::string_view kDiagnosticsTopic = "/diagnostics";
/// The graph's own topic, outside the "rt/" space.
inline constexpr std::string_view kDiscoveryInfoTopic = "ros_discovery_info";

/// "rt" + the absolute ROS name.
std::string dds_topic_name(std::string_view ros_name);

/// prefix + "/com_recv_" + channel, prefix absolute ("/" alone included).
std::string receive_topic(std::string_view prefix, std::string_view channel_name);
/// prefix + "/com_send_tsl".
std::string send_topic(std::string_view prefix);

}  // namespace tessel::dds
