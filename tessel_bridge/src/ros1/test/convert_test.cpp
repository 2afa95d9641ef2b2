// Frame conversion between the hub's form and the ROS form, through the core's
// frame: the hub's message to CanFrame to TesselFrame, and back.
#include "bridge/convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "ros1/frame.hpp"

namespace tessel::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Eight = std::array<std::uint8_t, 8>;

// Runs through the core's CanFrame: from_hub, then to_tessel_frame, so each test checks both
// halves of the conversion together.
ros1::TesselFrame hub_frame_to_ros(const hub::OrvStdCanMsg& frame) { return ros1::to_tessel_frame(from_hub(frame)); }

// The reverse path. A failure comes from to_hub as an OversizedFrame that carries the joined id
// and the len.
Result<hub::OrvStdCanMsg, OversizedFrame> ros_frame_to_hub(const ros1::TesselFrame& frame) {
  return to_hub(ros1::from_tessel_frame(frame));
}

// Copies the frame's data into eight bytes so that a case can state all eight, trailing zeros
// included.
Eight data_of(const ros1::TesselFrame& frame) {
  Eight out{};
  std::copy(frame.data.begin(), frame.data.end(), out.begin());
  return out;
}

// Builds the bytes 1, 2, …, n, so a test can tell which bytes reached the frame. For example,
// counting(3) is {1, 2, 3}. Past 255 the cast wraps, so byte 256 is 0.
Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i + 1);
  return out;
}

struct HubCase {
  const char* name;
  hub::OrvStdCanMsg frame;
  std::uint8_t len;
  Eight data;
};

// The id 0x0A0B0C0D splits one byte per field, highest first: id_c 10, id_t 11, id_n 12, id_f 13.
// Only the first eight data bytes are carried. len is the hub's length modulo 256, so 64 stays 64
// and 300 becomes 44.
TEST(ConvertHubToRos, SplitsIdCutsDataAndKeepsLength) {
  const HubCase cases[] = {
      {"three bytes", {.id = 0x0A0B0C0D, .data = {1, 2, 3}, .ext_id = true}, 3, {1, 2, 3, 0, 0, 0, 0, 0}},
      {"no data", {.id = 0x0A0B0C0D, .ext_id = true}, 0, {}},
      {"exactly eight", {.id = 0x0A0B0C0D, .data = counting(8)}, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"CAN FD, 64 bytes", {.id = 0x0A0B0C0D, .data = counting(64), .can_fd = true}, 64, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"300 bytes: length modulo 256", {.id = 0x0A0B0C0D, .data = counting(300)}, 44, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ros1::TesselFrame out = hub_frame_to_ros(c.frame);
    EXPECT_EQ(out.id_c, 10);
    EXPECT_EQ(out.id_t, 11);
    EXPECT_EQ(out.id_n, 12);
    EXPECT_EQ(out.id_f, 13);
    EXPECT_EQ(out.len, c.len);
    EXPECT_EQ(data_of(out), c.data);
  }
}

// The stamp is the receive time times 1000, modulo 2^32, and 0 when there is no receive time. For
// example, 0xFFFFFFFF × 1000 = 1000·2^32 − 1000, which leaves 2^32 − 1000 = 0xFFFFFC18.
TEST(ConvertHubToRos, HardwareStampIsMicrosecondsTimesThousandWrapped) {
  const struct {
    std::optional<hub::MonotonicClock> receive_time;
    std::uint32_t stamp;
  } cases[] = {
      {std::nullopt, 0},
      {hub::MonotonicClock{0}, 0},
      {hub::MonotonicClock{5}, 5000},
      {hub::MonotonicClock{4294968}, 704},  // 4294968000 mod 2^32
      {hub::MonotonicClock{0xFFFFFFFF}, 0xFFFFFC18},
  };
  for (const auto& c : cases) {
    const auto out = hub_frame_to_ros({.id = 1, .receive_time = c.receive_time});
    EXPECT_EQ(out.hardware_time_stamp_ms, c.stamp);
  }
}

// The frame's time is read from system_clock during the conversion. Two reads taken around the
// call bound it.
TEST(ConvertHubToRos, TimeIsTheWallClockNow) {
  const auto before = ros1::to_ros_time(std::chrono::system_clock::now());
  const auto out = hub_frame_to_ros({.id = 1});
  const auto after = ros1::to_ros_time(std::chrono::system_clock::now());
  EXPECT_LE(before, out.time);
  EXPECT_LE(out.time, after);
}

ros1::TesselFrame ros_frame(std::uint8_t id_c, std::uint8_t len, Eight data) {
  ros1::TesselFrame frame;
  frame.id_c = id_c;
  frame.id_t = 2;
  frame.id_n = 3;
  frame.id_f = 4;
  frame.len = len;
  std::copy(data.begin(), data.end(), frame.data.begin());
  frame.hardware_time_stamp_ms = 12345;  // not carried
  frame.time = ros::Time(7, 8);          // not carried
  return frame;
}

// Every result is an extended frame with only len bytes: {9, 8, 7} with len 2 gives {9, 8}. id_c
// 200 becomes the top byte 0xC8.
TEST(ConvertRosToHub, BuildsAnExtendedFrameOfLenBytes) {
  const struct {
    const char* name;
    ros1::TesselFrame frame;
    std::uint32_t id;
    Bytes data;
  } cases[] = {
      {"two bytes", ros_frame(1, 2, {9, 8, 7}), 0x01020304, {9, 8}},
      {"len 0", ros_frame(1, 0, {9, 8, 7}), 0x01020304, {}},
      {"len 8", ros_frame(0, 8, {1, 2, 3, 4, 5, 6, 7, 8}), 0x00020304, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"id_c 200 names no channel and is sent unchanged", ros_frame(200, 1, {5}), 0xC8020304, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ros_frame_to_hub(c.frame);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (hub::OrvStdCanMsg{.id = c.id, .data = c.data, .ext_id = true}));
  }
}

// Any len above eight is refused rather than cut. The error still reports the joined id and the
// len it was given.
TEST(ConvertRosToHub, RefusesLenAboveEight) {
  for (std::uint8_t len : std::initializer_list<std::uint8_t>{9, 64, 255}) {
    auto out = ros_frame_to_hub(ros_frame(1, len, {1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().id, 0x01020304u);
    EXPECT_EQ(out.error().len, len);
  }
}

// Each id_c up to 255 survives both directions as a whole byte.
TEST(ConvertRoundTrip, RosToHubToRosKeepsIdAndPayload) {
  for (std::uint8_t id_c : std::initializer_list<std::uint8_t>{0, 13, 31, 200, 255}) {
    const auto sent = ros_frame(id_c, 5, {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE});
    auto hub_frame = ros_frame_to_hub(sent);
    ASSERT_TRUE(hub_frame);
    const auto back = hub_frame_to_ros(*hub_frame);
    EXPECT_EQ(back.id_c, id_c);
    EXPECT_EQ(back.id_t, 2);
    EXPECT_EQ(back.id_n, 3);
    EXPECT_EQ(back.id_f, 4);
    EXPECT_EQ(back.len, 5);
    // Only the first len bytes travel; the rest come back as zeros.
    EXPECT_EQ(data_of(back), (Eight{1, 2, 3, 4, 5, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace tessel::bridge
