#include "ros1/frame.hpp"

#include <cstdint>

#include "bridge/tessel_fields.hpp"

namespace tessel::ros1 {

ros::Time to_ros_time(std::chrono::system_clock::time_point instant) {
  const bridge::WallStamp stamp = bridge::wall_stamp(instant, 0xFFFFFFFFLL);
  return ros::Time(static_cast<std::uint32_t>(stamp.sec), stamp.nsec);
}

TesselFrame to_tessel_frame(const bridge::CanFrame& frame) {
  TesselFrame out;
  bridge::fill_tessel_fields(frame, out);
  out.time = to_ros_time(std::chrono::system_clock::now());
  return out;
}

bridge::CanFrame from_tessel_frame(const TesselFrame& frame) { return bridge::from_tessel_fields(frame); }

}  // namespace tessel::ros1
