#include "ros1/frame.hpp"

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

}  // namespace tessel::ros1
