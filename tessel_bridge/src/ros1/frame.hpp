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
/// end (a correctly set clock never gets there, and a frame is worth more than
/// its time stamp).
ros::Time to_ros_time(std::chrono::system_clock::time_point instant);

/// Never fails: id_c..id_f the identifier's bytes high to low, `len` and `data`
/// as they are, `hardware_time_stamp_ms` the hub's microseconds times 1000
/// modulo 2^32, `time` the wall clock now (each call reads it anew).
TesselFrame to_tessel_frame(const bridge::CanFrame& frame);

/// An extended frame with the message's identifier bytes, `len` and `data`;
/// `len` may claim more than 8 bytes, which the sending side refuses.
bridge::CanFrame from_tessel_frame(const TesselFrame& frame);

}  // namespace tessel::ros1
