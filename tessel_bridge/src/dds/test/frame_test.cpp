/*
 * Checks both conversions between hub CAN frames and DDS TesselFrames, plus the ROS 2 time
 * conversion. The id's bytes map to id_c through id_f from the top byte down. The hub's
 * microsecond time enters the message multiplied by 1000 in 32 bits. Times are clamped to what a
 * signed 32-bit second count can hold.
 */
#include "dds/frame.hpp"

#include <gtest/gtest.h>

namespace tessel::dds {
namespace {

using namespace std::chrono;

TEST(DdsFrame, HubFrameToMessage) {
  bridge::CanFrame frame;
  frame.id = bridge::CanId(0x0A0B0C0D);
  frame.len = 64;  // a CAN FD frame keeps its length; only 8 bytes travel
  frame.data = {1, 2, 3, 4, 5, 6, 7, 8};
  frame.hub_time_us = 4294968;  // times 1000 wraps to 704
  // 1700000000 s plus 5 ns splits into sec and nanosec unchanged.
  const DdsTesselFrame message = to_dds_frame(frame, system_clock::time_point(seconds(1700000000) + nanoseconds(5)));
  EXPECT_EQ(message.id_c, 10);
  EXPECT_EQ(message.id_t, 11);
  EXPECT_EQ(message.id_n, 12);
  EXPECT_EQ(message.id_f, 13);
  EXPECT_EQ(message.len, 64);
  EXPECT_EQ(message.hardware_time_stamp_ms, 704u);
  EXPECT_EQ(message.data[7], 8);
  EXPECT_EQ(message.time.sec, 1700000000);
  EXPECT_EQ(message.time.nanosec, 5u);
}

TEST(DdsFrame, MessageToHubFrame) {
  DdsTesselFrame message{};
  message.id_c = 200;  // not a channel: still sent
  message.id_t = 2;
  message.id_n = 3;
  message.id_f = 4;
  message.len = 2;
  message.data[0] = 9;
  message.data[1] = 8;
  message.hardware_time_stamp_ms = 77;
  const bridge::CanFrame frame = from_dds_frame(message);
  // The id is 0xC8 = 200 in the top byte, then 2, 3 and 4.
  EXPECT_EQ(frame.id.bits(), 0xC8020304u);
  EXPECT_TRUE(frame.extended);
  EXPECT_EQ(frame.len, 2);
  EXPECT_EQ(frame.data[0], 9);
  // The message's stamp is not carried back, so the hub time is 0.
  EXPECT_EQ(frame.hub_time_us, 0u);
}

TEST(DdsFrame, Ros2TimeHoldsSignedSeconds) {
  const auto at = [](std::int64_t ns) { return to_ros2_time(system_clock::time_point(nanoseconds(ns))); };
  EXPECT_EQ(at(500'000'000).sec, 0);
  EXPECT_EQ(at(500'000'000).nanosec, 500'000'000u);
  // A time before the epoch clamps to zero.
  EXPECT_EQ(at(-1).sec, 0);
  EXPECT_EQ(at(-1).nanosec, 0u);
  EXPECT_EQ(at(2'147'483'647LL * 1'000'000'000 + 1).sec, 2'147'483'647);
  // Past the largest int32 second, the result stays at that second's last nanosecond.
  EXPECT_EQ(at(2'147'483'648LL * 1'000'000'000).sec, 2'147'483'647);
  EXPECT_EQ(at(2'147'483'648LL * 1'000'000'000).nanosec, 999'999'999u);
}

}  // namespace
}  // namespace tessel::dds
