// The TesselFrame field rules both adapters fill their messages by, on stand-ins
// of the two shapes the generated types have (ROS 1: a container of 8 bytes;
// ROS 2 over DDS: a C array).
#include "bridge/tessel_fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

namespace tessel::bridge {
namespace {

using namespace std::chrono;

struct ArrayMessage {
  std::uint8_t id_c = 0, id_t = 0, id_n = 0, id_f = 0, len = 0;
  std::uint32_t hardware_time_stamp_ms = 0;
  std::array<std::uint8_t, 8> data{};
};

struct CArrayMessage {
  std::uint8_t id_c = 0, id_t = 0, id_n = 0, id_f = 0, len = 0;
  std::uint32_t hardware_time_stamp_ms = 0;
  std::uint8_t data[8] = {};
};

template <class Message>
class TesselFields : public ::testing::Test {};
using Shapes = ::testing::Types<ArrayMessage, CArrayMessage>;
TYPED_TEST_SUITE(TesselFields, Shapes);

TYPED_TEST(TesselFields, FrameToFieldsAndBack) {
  CanFrame frame;
  frame.id = CanId(0x0A0B0C0D);
  frame.len = 64;  // a CAN FD frame keeps its length; only 8 bytes travel
  frame.data = {1, 2, 3, 4, 5, 6, 7, 8};
  frame.hub_time_us = 4294968;  // times 1000 wraps to 704
  TypeParam message;
  fill_tessel_fields(frame, message);
  EXPECT_EQ((std::array<int, 5>{message.id_c, message.id_t, message.id_n, message.id_f, message.len}),
            (std::array<int, 5>{10, 11, 12, 13, 64}));
  EXPECT_EQ(message.hardware_time_stamp_ms, 704u);
  EXPECT_EQ(message.data[0], 1);
  EXPECT_EQ(message.data[7], 8);

  // Back: the same frame, but for the hub's stamp, which the send side has no use for.
  message.id_c = 200;  // not a channel: still carried
  CanFrame expected = frame;
  expected.id = CanId(0xC80B0C0D);
  expected.hub_time_us = 0;
  EXPECT_EQ(from_tessel_fields(message), expected);
  EXPECT_TRUE(from_tessel_fields(message).extended);
}

TEST(HardwareTimeStamp, MicrosecondsTimesThousandWrapped) {
  EXPECT_EQ(hardware_time_stamp(0), 0u);
  EXPECT_EQ(hardware_time_stamp(5), 5000u);
  EXPECT_EQ(hardware_time_stamp(4294968), 704u);  // 4294968000 mod 2^32
  EXPECT_EQ(hardware_time_stamp(0xFFFFFFFF), 0xFFFFFC18u);
  EXPECT_EQ(hardware_time_stamp(0xFFFFFFFFFFFFFFFFULL), 0xFFFFFC18u);
}

TEST(WallStamp, SplitsSecondsAndClampsToTheTypesRange) {
  using Clock = system_clock;
  constexpr std::int64_t kUnsigned32 = 0xFFFFFFFFLL;
  constexpr std::int64_t kSigned32 = 0x7FFFFFFFLL;
  const struct {
    const char* what;
    Clock::time_point instant;
    std::int64_t max_seconds;
    WallStamp stamp;
  } cases[] = {
      {"half a second after the epoch", Clock::time_point(milliseconds(500)), kUnsigned32, {0, 500'000'000}},
      {"the epoch itself", Clock::time_point(), kSigned32, {0, 0}},
      {"before the epoch clamps to zero", Clock::time_point(-nanoseconds(1)), kUnsigned32, {0, 0}},
      {"last second of the range", Clock::time_point(seconds(kSigned32) + nanoseconds(7)), kSigned32, {kSigned32, 7}},
      {"one past the range clamps to its last instant",
       Clock::time_point(seconds(kSigned32 + 1)),
       kSigned32,
       {kSigned32, 999'999'999}},
      {"the same instant fits an unsigned range",
       Clock::time_point(seconds(kSigned32 + 1)),
       kUnsigned32,
       {kSigned32 + 1, 0}},
      {"2^32 s clamps an unsigned range",
       Clock::time_point(seconds(kUnsigned32 + 1)),
       kUnsigned32,
       {kUnsigned32, 999'999'999}},
  };
  for (const auto& c : cases) EXPECT_EQ(wall_stamp(c.instant, c.max_seconds), c.stamp) << c.what;
}

}  // namespace
}  // namespace tessel::bridge
