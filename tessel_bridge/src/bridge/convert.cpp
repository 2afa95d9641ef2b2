#include "bridge/convert.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace tessel::bridge {

ros1::TesselFrame hub_frame_to_ros(const hub::OrvStdCanMsg& frame) {
  ros1::TesselFrame out;
  out.id_c = static_cast<std::uint8_t>(frame.id >> 24);
  out.id_t = static_cast<std::uint8_t>(frame.id >> 16);
  out.id_n = static_cast<std::uint8_t>(frame.id >> 8);
  out.id_f = static_cast<std::uint8_t>(frame.id);
  // A CAN FD frame keeps its length (modulo the field's range) but only its first 8 bytes fit.
  out.len = static_cast<std::uint8_t>(frame.data.size());
  out.data.assign(0);
  std::copy_n(frame.data.begin(), std::min(frame.data.size(), out.data.size()), out.data.begin());
  // The ROS field counts the hub's microseconds times 1000, wrapping at 32 bits.
  out.hardware_time_stamp_ms = frame.receive_time ? frame.receive_time->us_since_system_boot * 1000u : 0u;
  out.time = ros1::to_ros_time(std::chrono::system_clock::now());
  return out;
}

Result<hub::OrvStdCanMsg, OversizedFrame> ros_frame_to_hub(const ros1::TesselFrame& frame) {
  const std::uint32_t id = static_cast<std::uint32_t>(frame.id_c) << 24 | static_cast<std::uint32_t>(frame.id_t) << 16 |
                           static_cast<std::uint32_t>(frame.id_n) << 8 | frame.id_f;
  if (frame.len > frame.data.size()) return Err{OversizedFrame{id, frame.len}};
  hub::OrvStdCanMsg out;
  out.id = id;
  out.data.assign(frame.data.begin(), frame.data.begin() + frame.len);
  out.ext_id = true;
  return out;
}

}  // namespace tessel::bridge
