// TesselFrame, the node's one ROS message type (generated from tessel_msgs), and
// the wall-clock to ROS time rule.
#pragma once

#include <chrono>
#include <string_view>

#include <ros/time.h>
#include <tessel_msgs/TesselFrame.h>

namespace tessel::ros1 {

using TesselFrame = tessel_msgs::TesselFrame;

inline constexpr std::string_view kTesselFrameType = "tessel_msgs/TesselFrame";
inline constexpr std::string_view kTesselFrameMd5 = "fee883c151dfdfd423ac865ad4f9d663";

/// Whole seconds since the epoch and the nanoseconds within. ROS 1 time holds
/// 0 .. 2^32-1 seconds: an instant outside that range is clamped to its nearest
/// end (a correctly set clock never gets there, and a frame is worth more than
/// its time stamp).
ros::Time to_ros_time(std::chrono::system_clock::time_point instant);

}  // namespace tessel::ros1
