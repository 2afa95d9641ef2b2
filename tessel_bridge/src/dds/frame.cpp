/*
 * Converts between the core's CanFrame and the generated DDS TesselFrame, stamping each outgoing
 * frame with the wall clock as ROS 2 time.
 */
#include "dds/frame.hpp"

#include <cstdint>
#include <limits>

#include "bridge/tessel_fields.hpp"

namespace tessel::dds {

DdsTime to_ros2_time(std::chrono::system_clock::time_point instant) {
  // The upper bound given to wall_stamp is INT32_MAX, so the narrowing cast below keeps the
  // clamped seconds intact.
  const bridge::WallStamp stamp = bridge::wall_stamp(instant, std::numeric_limits<std::int32_t>::max());
  return DdsTime{static_cast<std::int32_t>(stamp.sec), stamp.nsec};
}

DdsTesselFrame to_dds_frame(const bridge::CanFrame& frame, std::chrono::system_clock::time_point now) {
  DdsTesselFrame out{};
  bridge::fill_tessel_fields(frame, out);
  out.time = to_ros2_time(now);
  return out;
}

bridge::CanFrame from_dds_frame(const DdsTesselFrame& message) { return bridge::from_tessel_fields(message); }

}  // namespace tessel::dds
