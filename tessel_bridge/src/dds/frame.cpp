#include "dds/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tessel::dds {

DdsTime to_ros2_time(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const std::int64_t since_epoch = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int32_t>::max();
  if (since_epoch < 0) return DdsTime{0, 0};
  const std::int64_t seconds = since_epoch / 1'000'000'000;
  if (seconds > kMaxSeconds) return DdsTime{static_cast<std::int32_t>(kMaxSeconds), 999'999'999u};
  return DdsTime{static_cast<std::int32_t>(seconds), static_cast<std::uint32_t>(since_epoch % 1'000'000'000)};
}

DdsTesselFrame to_dds_frame(const bridge::CanFrame& frame, std::chrono::system_clock::time_point now) {
  DdsTesselFrame out{};
  out.id_c = frame.id.byte(3);
  out.id_t = frame.id.byte(2);
  out.id_n = frame.id.byte(1);
  out.id_f = frame.id.byte(0);
  out.len = frame.len;
  // The field counts the hub's microseconds times 1000, wrapping at 32 bits.
  out.hardware_time_stamp_ms = static_cast<std::uint32_t>(frame.hub_time_us * 1000u);
  std::copy(frame.data.begin(), frame.data.end(), out.data);
  out.time = to_ros2_time(now);
  return out;
}

bridge::CanFrame from_dds_frame(const DdsTesselFrame& message) {
  bridge::CanFrame out;
  out.id = bridge::CanId::from_bytes(message.id_c, message.id_t, message.id_n, message.id_f);
  out.extended = true;
  out.len = message.len;
  std::copy(std::begin(message.data), std::end(message.data), out.data.begin());
  return out;
}

}  // namespace tessel::dds
