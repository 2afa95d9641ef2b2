#include "hub/ws/server_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tessel::hub {
namespace {

constexpr std::size_t kLimit = 64 * 1024;

struct HeadCase {
  const char* name;
  std::vector<std::uint8_t> bytes;            // the frame's first bytes
  std::optional<std::uint64_t> payload_size;  // nullopt: the head is incomplete
  std::size_t head_size;
  FrameRoute route;
};

class ServerFrame : public ::testing::TestWithParam<HeadCase> {};

// Only what Beast would accept as it is reaches the reader's own path; every
// frame that breaks a rule, or needs more than one frame, goes to Beast.
TEST_P(ServerFrame, ReadsTheHeadAndRoutesTheFrame) {
  const auto& c = GetParam();
  const auto head = read_frame_head(c.bytes);
  ASSERT_EQ(head.has_value(), c.payload_size.has_value());
  if (!head) return;
  EXPECT_EQ(head->payload_size, *c.payload_size);
  EXPECT_EQ(head->head_size, c.head_size);
  EXPECT_EQ(route_frame(*head, kLimit), c.route);
}

// A frame's size counts its head too: with a 64-bit length near 2^64 the sum must
// not wrap round to a small number, which would end the frame inside its own head.
TEST(ServerFrameSize, DoesNotWrapNearTwoToTheSixtyFour) {
  for (const int last : {0xF1, 0xF2, 0xF6, 0xFF}) {
    const std::vector<std::uint8_t> bytes = {0x82, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, std::uint8_t(last)};
    const auto head = read_frame_head(bytes);
    ASSERT_TRUE(head.has_value());
    EXPECT_GE(head->frame_size(), head->payload_size) << last;
    EXPECT_GE(head->frame_size(), std::uint64_t{0xFFFFFFFFFFFFFFF1}) << last;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Heads, ServerFrame,
    ::testing::Values(
        HeadCase{"Empty", {}, std::nullopt, 0, FrameRoute::Beast},
        HeadCase{"OneByte", {0x82}, std::nullopt, 0, FrameRoute::Beast},
        HeadCase{"ShortBinary", {0x82, 0x05}, 5, 2, FrameRoute::Binary},
        HeadCase{"EmptyBinary", {0x82, 0x00}, 0, 2, FrameRoute::Binary},
        HeadCase{"SixteenBitLengthCut", {0x82, 0x7E, 0x01}, std::nullopt, 0, FrameRoute::Beast},
        HeadCase{"SixteenBitLength", {0x82, 0x7E, 0x01, 0x00}, 256, 4, FrameRoute::Binary},
        HeadCase{"SixteenBitAtTheLimit", {0x82, 0x7E, 0xFF, 0xFF}, 65535, 4, FrameRoute::Binary},
        HeadCase{"SixtyFourBitAtTheLimit", {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}, 65536, 10, FrameRoute::Binary},
        HeadCase{"BeyondTheLimit", {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 1}, 65537, 10, FrameRoute::Beast},
        HeadCase{"LengthNotInItsShortestForm", {0x82, 0x7E, 0x00, 0x7D}, 125, 4, FrameRoute::Beast},
        HeadCase{"SixtyFourBitNotShortest", {0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 65535, 10, FrameRoute::Beast},
        HeadCase{"SixtyFourBitTopBitSet",
                 {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1},
                 0x8000000000000001ULL,
                 10,
                 FrameRoute::Beast},
        HeadCase{"FirstPiece", {0x02, 0x03}, 3, 2, FrameRoute::Beast},
        HeadCase{"Continuation", {0x80, 0x03}, 3, 2, FrameRoute::Beast},
        HeadCase{"Text", {0x81, 0x02}, 2, 2, FrameRoute::Beast},
        HeadCase{"Close", {0x88, 0x02}, 2, 2, FrameRoute::Beast},
        HeadCase{"Ping", {0x89, 0x03}, 3, 2, FrameRoute::Ping}, HeadCase{"Pong", {0x8A, 0x00}, 0, 2, FrameRoute::Pong},
        HeadCase{"PingTooLong", {0x89, 0x7E, 0x00, 0x7E}, 126, 4, FrameRoute::Beast},
        HeadCase{"PingInPieces", {0x09, 0x01}, 1, 2, FrameRoute::Beast},
        HeadCase{"Masked", {0x82, 0x81, 1, 2, 3, 4}, 1, 6, FrameRoute::Beast},
        HeadCase{"MaskedKeyCut", {0x82, 0x81, 1, 2}, std::nullopt, 0, FrameRoute::Beast},
        HeadCase{"ReservedBit", {0xC2, 0x01}, 1, 2, FrameRoute::Beast},
        HeadCase{"ReservedOpcode", {0x83, 0x01}, 1, 2, FrameRoute::Beast}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::hub
