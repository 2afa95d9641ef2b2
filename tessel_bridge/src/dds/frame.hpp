// The core's CanFrame and tessel_msgs/msg/TesselFrame as ROS 2 carries it
// (generated from idl/tessel_frame.idl), and the wall clock as
// builtin_interfaces/Time.
#pragma once

#include <chrono>

#include "bridge/can_frame.hpp"
#include "tessel_frame.h"

namespace tessel::dds {

using DdsTesselFrame = tessel_msgs_msg_dds__TesselFrame_;
using DdsTime = builtin_interfaces_msg_dds__Time_;

/// Seconds since the epoch and the nanoseconds within. ROS 2's seconds are a
/// signed 32-bit count: an instant before the epoch or from 2038-01-19T03:14:08
/// UTC on is clamped to the nearest end (bridge::wall_stamp).
DdsTime to_ros2_time(std::chrono::system_clock::time_point instant);

/// The fields as bridge::fill_tessel_fields fills them, and `now` as the time.
DdsTesselFrame to_dds_frame(const bridge::CanFrame& frame, std::chrono::system_clock::time_point now);

/// bridge::from_tessel_fields: an extended frame with the message's identifier,
/// length and 8 data bytes.
bridge::CanFrame from_dds_frame(const DdsTesselFrame& message);

}  // namespace tessel::dds
