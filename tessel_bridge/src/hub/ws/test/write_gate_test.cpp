// The gate between the sender's direct writes and Beast's: whatever pieces the
// kernel takes Beast's frames in, no direct frame lands inside one, and only a
// close of Beast's own ends direct writes.
#include "hub/ws/write_gate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tessel::hub {
namespace {

Direct try_direct(WriteGate& gate) {
  return gate.direct([] { return DirectResult{Direct::Written, 1, {}}; }).outcome;
}

/// Beast writes `frame`, the kernel taking it in two pieces split at `cut`.
void beast_writes_in_two(WriteGate& gate, const std::vector<std::uint8_t>& frame, std::size_t cut,
                         Direct expected_between, const char* name) {
  ASSERT_TRUE(gate.beast_begins(frame[0]));
  gate.beast_wrote({frame.data(), cut});
  gate.beast_write_done();
  EXPECT_EQ(try_direct(gate), expected_between) << name << ", cut at " << cut;
  ASSERT_TRUE(gate.beast_begins(frame[cut]));
  gate.beast_wrote({frame.data() + cut, frame.size() - cut});
  gate.beast_write_done();
}

// Client frames as Beast writes them: masked, the mask key's bytes (0x88) looking
// like the first byte of a close frame.
const std::vector<std::uint8_t> kPong = {0x8A, 0x83, 0x88, 0x88, 0x88, 0x88, 0xF8, 0xE6, 0xEF};  // "png"
std::vector<std::uint8_t> long_message() {  // 200 bytes: a 16-bit length
  std::vector<std::uint8_t> frame = {0x82, 0xFE, 0x00, 0xC8, 0x88, 0x88, 0x88, 0x88};
  frame.resize(frame.size() + 200, 0x88);
  return frame;
}

TEST(WriteGate, HoldsDirectWritesBackUntilBeastsFrameIsWholeWhereverTheKernelCutsIt) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
  };
  for (const auto& c : {Case{"pong", kPong}, Case{"message", long_message()}}) {
    for (std::size_t cut = 1; cut < c.frame.size(); ++cut) {
      WriteGate gate;
      gate.open_direct();
      beast_writes_in_two(gate, c.frame, cut, Direct::NotNow, c.name);
      // The later piece began with what looks like a close: direct writes go on.
      EXPECT_EQ(try_direct(gate), Direct::Written) << c.name << ", cut at " << cut;
    }
  }
}

TEST(WriteGate, BeastsOwnCloseEndsDirectWritesForGood) {
  const std::vector<std::uint8_t> close = {0x88, 0x82, 0x11, 0x22, 0x33, 0x44, 0x03 ^ 0x11, 0xEA ^ 0x22};
  WriteGate gate;
  gate.open_direct();
  beast_writes_in_two(gate, close, 3, Direct::NotNow, "close");
  EXPECT_EQ(try_direct(gate), Direct::NotNow);
  // A pong after it changes nothing.
  beast_writes_in_two(gate, kPong, 4, Direct::NotNow, "pong after the close");
  EXPECT_EQ(try_direct(gate), Direct::NotNow);
}

TEST(WriteGate, BeastWaitsForTheRestOfADirectFrame) {
  WriteGate gate;
  gate.open_direct();
  EXPECT_EQ(gate.direct([] { return DirectResult{Direct::Partly, 3, {}}; }).outcome, Direct::Partly);
  EXPECT_EQ(try_direct(gate), Direct::NotNow);
  EXPECT_FALSE(gate.beast_begins(kPong[0]));
  gate.rest_done();
  EXPECT_TRUE(gate.beast_begins(kPong[0]));
  gate.beast_wrote(kPong);
  gate.beast_write_done();
  EXPECT_EQ(try_direct(gate), Direct::Written);
}

}  // namespace
}  // namespace tessel::hub
