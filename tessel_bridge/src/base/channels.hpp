// The channel table and the CAN identifier, known to nothing else: a frame's
// channel is the top byte of its extended identifier, and channels 0 to 13 have a
// name and a topic each. The core (bridge/can_frame.hpp), the ROS layer's topic
// names (ros1/topic_names.hpp) and the tools that know no ROS all take them from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel {

/// Channel 0, tsl_all, also carries every routed frame.
inline constexpr std::array<std::string_view, 14> kChannelNames = {
    "tsl_all",    "tsl_vehicle",    "tsl_arm",        "tsl_carrier",         "tsl_light",
    "tsl_driver", "tsl_power",      "tsl_comm",       "tsl_sensor_distance", "tsl_sensor_line",
    "tsl_switch", "tsl_sensor_imu", "tsl_sensor_gps", "tsl_sandbox"};
inline constexpr std::size_t kChannelCount = kChannelNames.size();

/// Channels from here on cannot be in a 29-bit extended identifier.
inline constexpr std::uint8_t kFirstInvalidChannel = 32;

/// A 32-bit CAN identifier as the hub carries it: id_c << 24 | id_t << 16 |
/// id_n << 8 | id_f. id_c, the top byte, is the channel.
class CanId {
 public:
  constexpr CanId() = default;
  constexpr explicit CanId(std::uint32_t bits) : bits_(bits) {}
  static constexpr CanId from_bytes(std::uint8_t c, std::uint8_t t, std::uint8_t n, std::uint8_t f) {
    return CanId(std::uint32_t{c} << 24 | std::uint32_t{t} << 16 | std::uint32_t{n} << 8 | f);
  }
  /// `low` (the lower 24 bits: id_t, id_n, id_f) on `channel`.
  static constexpr CanId on_channel(std::uint8_t channel, std::uint32_t low) {
    return CanId(std::uint32_t{channel} << 24 | (low & 0xFFFFFF));
  }

  constexpr std::uint32_t bits() const { return bits_; }
  /// id_c: 0-13 have a topic, 14-31 are valid but unrouted, 32 and above cannot
  /// be in a 29-bit extended identifier.
  constexpr std::uint8_t channel() const { return byte(3); }
  /// Byte `index` from the low end: 3 is id_c, 0 is id_f.
  constexpr std::uint8_t byte(unsigned index) const { return static_cast<std::uint8_t>(bits_ >> (8 * index)); }

  friend constexpr bool operator==(CanId, CanId) = default;

 private:
  std::uint32_t bits_ = 0;
};

/// The channel's name for an extended identifier of channels 0-13; nullopt otherwise.
constexpr std::optional<std::string_view> channel_name(CanId id) noexcept {
  if (id.channel() >= kChannelNames.size()) return std::nullopt;
  return kChannelNames[id.channel()];
}

}  // namespace tessel
