// TesselFrame on the wire (roscpp's serialization of the generated type), its
// description, the wall-clock rule and the channel table.
#include "ros1/frame.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <ros/serialization.h>

#include "ros1/topic_names.hpp"

namespace tessel::ros1 {
namespace {

namespace ser = ros::serialization;

std::vector<std::uint8_t> wire_bytes(const TesselFrame& frame) {
  // serializeMessage puts roscpp's four-byte length before the body. decode_body expects the body
  // alone, which is why the tests skip four bytes first.
  const ros::SerializedMessage message = ser::serializeMessage(frame);
  return {message.buf.get(), message.buf.get() + message.num_bytes};
}

TesselFrame decode_body(std::vector<std::uint8_t> body) {
  TesselFrame frame;
  // Deserializing reads only as many bytes as the fields need. A shorter buffer throws
  // StreamOverrunException, as the next tests expect.
  ser::IStream stream(body.data(), static_cast<std::uint32_t>(body.size()));
  ser::deserialize(stream, frame);
  return frame;
}

TesselFrame example_frame() {
  TesselFrame frame;
  frame.id_c = 1;
  frame.id_t = 2;
  frame.id_n = 3;
  frame.id_f = 4;
  frame.len = 2;
  frame.hardware_time_stamp_ms = 1000;
  frame.data = {9, 8, 0, 0, 0, 0, 0, 0};
  frame.time = ros::Time(1700000000, 5);
  return frame;
}

const std::vector<std::uint8_t> kExampleWire = {0x19, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x02, 0xe8,
                                                0x03, 0x00, 0x00, 0x09, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0xf1, 0x53, 0x65, 0x05, 0x00, 0x00, 0x00};

TEST(TesselFrameWire, ExampleFrameIsTheseTwentyNineBytes) {
  EXPECT_EQ(wire_bytes(example_frame()), kExampleWire);
  // Both directions are checked: the frame serialises to the table, and the table's body
  // deserialises back to an equal frame.
  EXPECT_EQ(decode_body({kExampleWire.begin() + 4, kExampleWire.end()}), example_frame());
}

TEST(TesselFrameWire, ShortBodyIsRefusedAndLongBodyReadsItsFirstTwentyFive) {
  std::vector<std::uint8_t> body(kExampleWire.begin() + 4, kExampleWire.end());
  // One byte short is refused. One byte extra is left unread and the frame still compares equal.
  EXPECT_THROW(decode_body({body.begin(), body.end() - 1}), ser::StreamOverrunException);

  std::vector<std::uint8_t> longer = body;
  longer.push_back(0xAB);
  EXPECT_EQ(decode_body(longer), example_frame());
}

TEST(TesselFrameWire, FieldsOutsideTheirUsualRangeRoundTrip) {
  TesselFrame frame = example_frame();
  frame.len = 64;
  frame.data = {1, 2, 3, 4, 5, 6, 7, 8};
  // Set the parts directly: ros::Time's constructor would normalise them.
  frame.time.sec = 0xFFFFFFFFu;
  frame.time.nsec = 1'500'000'000u;
  const auto wire = wire_bytes(frame);
  // The out-of-range values keep the message at 29 bytes, and the round trip gives every one of
  // them back unchanged.
  ASSERT_EQ(wire.size(), 29u);
  const TesselFrame back = decode_body({wire.begin() + 4, wire.end()});
  EXPECT_EQ(back.len, 64);
  EXPECT_EQ(back.data, frame.data);
  EXPECT_EQ(back.time.sec, 0xFFFFFFFFu);
  EXPECT_EQ(back.time.nsec, 1'500'000'000u);
}

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest reports the digest length. Each byte becomes two lowercase hex digits, high nibble
  // first, so 0x3c gives "3c".
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

TEST(TesselFrameDescription, TypeDefinitionAndSumAsPeersSeeThem) {
  namespace traits = ros::message_traits;
  const std::string definition = traits::definition<TesselFrame>();
  EXPECT_EQ(definition,
            "uint8 id_c\nuint8 id_t\nuint8 id_n\nuint8 id_f\nuint8 len\nuint32 hardware_time_stamp_ms\n"
            "uint8[8] data\ntime time\n");
  // 108 characters, counting the final line feed.
  EXPECT_EQ(definition.size(), 108u);
  EXPECT_EQ(std::string(traits::datatype<TesselFrame>()), kTesselFrameType);
  EXPECT_EQ(std::string(traits::md5sum<TesselFrame>()), kTesselFrameMd5);

  // The sum covers the definition without its final line feed.
  EXPECT_EQ(md5_hex(std::string_view(definition).substr(0, 107)), kTesselFrameMd5);
  // The full string, with its final line feed, must give another sum. This pins down exactly which
  // 107 bytes are hashed.
  EXPECT_NE(md5_hex(definition), kTesselFrameMd5);
}

TEST(WallClockToRosTime, SplitsSecondsAndClampsOutsideTheRange) {
  using namespace std::chrono;
  using Clock = system_clock;
  struct Case {
    const char* what;
    Clock::time_point instant;
    std::uint32_t sec;
    std::uint32_t nsec;
  };
  // Traced: 500 ms is 0 s and 500,000,000 ns. One nanosecond before the epoch clamps to 0 and 0.
  // 2^32 s is one past the largest 32-bit second, so it clamps to 0xFFFFFFFF s and 999,999,999 ns.
  const Case cases[] = {
      {"half a second after the epoch", Clock::time_point(milliseconds(500)), 0, 500'000'000},
      {"last representable second", Clock::time_point(seconds(0xFFFFFFFFLL) + nanoseconds(7)), 0xFFFFFFFFu, 7},
      {"before the epoch clamps to zero", Clock::time_point(-nanoseconds(1)), 0, 0},
      {"2^32 s clamps to the last instant", Clock::time_point(seconds(0x100000000LL)), 0xFFFFFFFFu, 999'999'999},
  };
  for (const Case& c : cases) {
    const ros::Time time = to_ros_time(c.instant);
    EXPECT_EQ(time.sec, c.sec) << c.what;
    EXPECT_EQ(time.nsec, c.nsec) << c.what;
  }
}

TEST(ChannelTable, FourteenChannelsInFixedOrderWithAbsoluteTopics) {
  // Indices 0, 2, 8 and 13 sample the table, 13 being the last of fourteen. Each topic is the
  // prefix followed by the channel's name.
  ASSERT_EQ(kChannelCount, 14u);
  EXPECT_EQ(receive_topic(0), "/tessel_topics/com_recv_tsl_all");
  EXPECT_EQ(receive_topic(2), "/tessel_topics/com_recv_tsl_arm");
  EXPECT_EQ(receive_topic(8), "/tessel_topics/com_recv_tsl_sensor_distance");
  EXPECT_EQ(receive_topic(13), "/tessel_topics/com_recv_tsl_sandbox");
  EXPECT_EQ(kSendTopic, "/tessel_topics/com_send_tsl");
}

}  // namespace
}  // namespace tessel::ros1
