// The channel table without ROS: a frame's channel is the top byte of its extended
// identifier, and channels 0 to 13 have names. The tools that know no ROS name
// frames by it; the ROS layer's table (ros1/channels.hpp) carries the same names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel {

inline constexpr std::array<std::string_view, 14> kChannelNames = {
    "tsl_all",        "tsl_vehicle",         "tsl_arm",         "tsl_carrier", "tsl_light",
    "tsl_driver",     "tsl_power",           "tsl_comm",        "tsl_sensor_distance",
    "tsl_sensor_line", "tsl_switch",         "tsl_sensor_imu",  "tsl_sensor_gps",
    "tsl_sandbox"};

/// The channel of an extended identifier: its top byte (id_c).
constexpr std::uint32_t channel_of(std::uint32_t extended_id) noexcept { return extended_id >> 24; }

/// The channel's name for an extended identifier of channels 0-13; nullopt otherwise.
constexpr std::optional<std::string_view> channel_name(std::uint32_t extended_id) noexcept {
  const std::uint32_t channel = channel_of(extended_id);
  if (channel >= kChannelNames.size()) return std::nullopt;
  return kChannelNames[channel];
}

}  // namespace tessel
