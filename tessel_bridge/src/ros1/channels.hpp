// The channel table: a frame's channel is the top byte (id_c) of its identifier.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessel::ros1 {

inline constexpr std::array<std::string_view, 14> kChannelNames = {
    "tsl_all",   "tsl_vehicle",         "tsl_arm",         "tsl_carrier", "tsl_light",      "tsl_driver",
    "tsl_power", "tsl_comm",            "tsl_sensor_distance", "tsl_sensor_line", "tsl_switch", "tsl_sensor_imu",
    "tsl_sensor_gps", "tsl_sandbox"};
inline constexpr std::size_t kChannelCount = kChannelNames.size();

inline constexpr std::string_view kReceiveTopicPrefix = "/tessel_topics/com_recv_";
inline constexpr std::string_view kSendTopic = "/tessel_topics/com_send_tsl";

/// "/tessel_topics/com_recv_" + the channel's name; `index` < kChannelCount.
inline std::string receive_topic(std::size_t index) {
  return std::string(kReceiveTopicPrefix) + std::string(kChannelNames.at(index));
}

}  // namespace tessel::ros1
