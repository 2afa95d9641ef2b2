/*
 * Builds the bridge's ROS 2 topic names from the topic prefix, and maps each one to its DDS topic
 * by prefixing "rt".
 */
#include "dds/names.hpp"

namespace tessel::dds {

namespace {

std::string under(std::string_view prefix, std::string_view leaf) {
  // A root prefix gives "/leaf", not "//leaf": "/" and "x" give "/x", while "/can" and "x" give
  // "/can/x".
  return (prefix == "/" ? std::string() : std::string(prefix)) + "/" + std::string(leaf);
}

}  // namespace

std::string dds_topic_name(std::string_view ros_name) { return "rt" + std::string(ros_name); }

std::string receive_topic(std::string_view prefix, std::string_view channel_name) {
  return under(prefix, "com_recv_" + std::string(channel_name));
}

std::string send_topic(std::string_view prefix) { return under(prefix, "com_send_tsl"); }

}  // namespace tessel::dds
