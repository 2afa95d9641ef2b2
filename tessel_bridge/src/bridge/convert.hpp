// Conversion of single frames between the hub's form and the ROS form.
// Identifier layout: id = id_c << 24 | id_t << 16 | id_n << 8 | id_f.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "hub/schema.hpp"
#include "ros1/frame.hpp"

namespace tessel::bridge {

/// Never fails: `len` is the payload size modulo 256, `data` its first 8 bytes,
/// `hardware_time_stamp_ms` the hub's microseconds times 1000 modulo 2^32, `time`
/// the wall clock now.
ros1::TesselFrame hub_frame_to_ros(const hub::OrvStdCanMsg& frame);

/// A ROS frame whose `len` is above 8: its 8 data bytes cannot carry it.
struct OversizedFrame {
  std::uint32_t id = 0;
  std::uint8_t len = 0;
};

/// An extended frame with the first `len` bytes; refused when `len` > 8.
[[nodiscard]] Result<hub::OrvStdCanMsg, OversizedFrame> ros_frame_to_hub(const ros1::TesselFrame& frame);

}  // namespace tessel::bridge
