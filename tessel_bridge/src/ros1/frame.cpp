#include "ros1/frame.hpp"

#include <algorithm>
#include <cstdint>

namespace tessel::ros1 {

ros::Time to_ros_time(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
  constexpr std::int64_t kMaxSeconds = 0xFFFFFFFFLL;
  if (since_epoch < 0) return ros::Time(0, 0);
  const std::int64_t seconds = since_epoch / 1'000'000'000;
  if (seconds > kMaxSeconds) return ros::Time(0xFFFFFFFFu, 999'999'999u);
  return ros::Time(static_cast<std::uint32_t>(seconds), static_cast<std::uint32_t>(since_epoch % 1'000'000'000));
}

TesselFrame to_tessel_frame(const bridge::CanFrame& frame) {
  TesselFrame out;
  out.id_c = frame.id.byte(3);
  out.id_t = frame.id.byte(2);
  out.id_n = frame.id.byte(1);
  out.id_f = frame.id.byte(0);
  out.len = frame.len;
  std::copy(frame.data.begin(), frame.data.end(), out.data.begin());
  // The ROS field counts the hub's microseconds times 1000, wrapping at 32 bits.
  out.hardware_time_stamp_ms = static_cast<std::uint32_t>(frame.hub_time_us * 1000u);
  out.time = to_ros_time(std::chrono::system_clock::now());
  return out;
}

bridge::CanFrame from_tessel_frame(const TesselFrame& frame) {
  bridge::CanFrame out;
  out.id = bridge::CanId::from_bytes(frame.id_c, frame.id_t, frame.id_n, frame.id_f);
  out.len = frame.len;
  std::copy(frame.data.begin(), frame.data.end(), out.data.begin());
  return out;
}

}  // namespace tessel::ros1
