// TesselFrame, the node's one ROS message type (generated from tessel_msgs), its
// conversion to and from the bridge's frame, and the wall-clock to ROS time rule.
#pragma once

#include <chrono>
#include <string_view>

#include <ros/time.h>
#include <tessel_msgs/TesselFrame.h>

#include "bridge/can_frame.hpp"

namespace tessel::ros1 {

using TesselFrame = tessel_msgs::TesselFrame;

inline constexpr std::string_view kTesselFrameType = "tessel_msgs/TesselFrame";
inline constexpr std::string_view kTesselFrameMd5 = "fee883c151dfdfd423ac865ad4f9d663";

/// Whole seconds since the epoch and the nanoseconds within. ROS 1 time holds
/// 0 .. 2^32-1 seconds: an instant outside that range is clamped to its nearest
/// end (bridge::wall_stamp).
ros::Time to_ros_time(std::chrono::system_clock::time_point instant);

/// Never fails: the fields as bridge::fill_tessel_fields fills them, `time` the
/// wall clock now (each call reads it anew).
TesselFrame to_tessel_frame(const bridge::CanFrame& frame);

/// bridge::from_tessel_fields: an extended frame with the message's identifier
/// bytes, `len` and `data`.
bridge::CanFrame from_tessel_frame(const TesselFrame& frame);

}  // namespace tessel::ros1
