/*
 * Checks that a client's binary frame gets the RFC 6455 head for each length form and a payload
 * masked with the given key, and that mask keys rarely repeat. frame_binary_message is given a
 * buffer whose first kMaxClientFrameHeader bytes are free and the payload after them. It writes
 * the head so that it ends where the payload begins, and returns where the head starts.
 */
#include "hub/ws/client_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace tessel::hub {
namespace {

struct FrameCase {
  const char* name;
  std::size_t payload_size;
  std::vector<std::uint8_t> header;  // as RFC 6455 lays it out, the key last
};

class BinaryFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(BinaryFrame, CarriesLengthAndKeyAndMasksThePayload) {
  const auto& c = GetParam();
  const std::uint8_t key_bytes[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::uint32_t key;
  // The key is copied from its bytes, so its bytes in memory are the ones expected on the wire,
  // whatever the host's byte order.
  std::memcpy(&key, key_bytes, sizeof key);

  std::vector<std::uint8_t> buffer(kMaxClientFrameHeader + c.payload_size);
  for (std::size_t i = 0; i < c.payload_size; ++i) buffer[kMaxClientFrameHeader + i] = static_cast<std::uint8_t>(i * 7);

  const std::size_t begin = frame_binary_message(buffer, key);
  // The returned start gives the head's size: a 126-byte payload needs an 8-byte head, so begin is
  // kMaxClientFrameHeader - 8.
  ASSERT_EQ(begin, kMaxClientFrameHeader - c.header.size());
  const std::vector<std::uint8_t> header(buffer.data() + begin, buffer.data() + kMaxClientFrameHeader);
  EXPECT_EQ(header, c.header);
  for (std::size_t i = 0; i < c.payload_size; ++i) {
    // XOR with the key byte at i % 4 undoes the mask, so each byte must come back as i * 7.
    ASSERT_EQ(buffer[kMaxClientFrameHeader + i] ^ key_bytes[i % 4], static_cast<std::uint8_t>(i * 7)) << i;
  }
}

// The sizes sit on both sides of 125/126 and 65535/65536, where the length moves from 7 bits to 16
// and from 16 to 64.
INSTANTIATE_TEST_SUITE_P(
    Lengths, BinaryFrame,
    ::testing::Values(
        FrameCase{"Empty", 0, {0x82, 0x80, 0x37, 0xfa, 0x21, 0x3d}},
        FrameCase{"LongestShort", 125, {0x82, 0xfd, 0x37, 0xfa, 0x21, 0x3d}},
        FrameCase{"ShortestSixteenBit", 126, {0x82, 0xfe, 0x00, 0x7e, 0x37, 0xfa, 0x21, 0x3d}},
        FrameCase{"LongestSixteenBit", 65535, {0x82, 0xfe, 0xff, 0xff, 0x37, 0xfa, 0x21, 0x3d}},
        FrameCase{"SixtyFourBit", 65536, {0x82, 0xff, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x37, 0xfa, 0x21, 0x3d}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaskKeys, DoNotRepeatAcrossBatches) {
  MaskKeys keys;
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(keys.next());
  EXPECT_GT(seen.size(), 990u);  // 32-bit random keys: a handful of collisions at most
}

}  // namespace
}  // namespace tessel::hub
