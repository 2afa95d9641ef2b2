/*
 * Runs handle_hub_item on one hub item at a time and checks four results: what it publishes to a
 * recording sink (channel and identifier), what it logs, what it adds to the counters, and the
 * error it returns. Each case gets a fresh sink, logger and counters, so nothing carries over
 * between cases. Binary items are built by encoding a CanBridgeMessage. Counters are compared as
 * the number list of a snapshot that holds only item counts.
 */
#include "bridge/hub_items.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/test/recording_logger.hpp"
#include "bridge/test/snapshots.hpp"
#include "hub/schema.hpp"

namespace tessel::bridge {
namespace {

using hub::HubItem;
using ::tessel::testing::RecordingLogger;
using testing::as_numbers;
using testing::snapshot;
using Published = std::pair<std::size_t, std::uint32_t>;  // channel, the frame's identifier
using Line = std::pair<LogLevel, std::string>;

constexpr std::size_t kChannels = 14;

// Records every publish in call order as (channel, identifier bits) and always succeeds, so a case
// can check both order and duplicates.
struct RecordingSink final : FrameSink {
  std::vector<Published> published;
  Result<Ok, PortError> publish(std::size_t channel, const CanFrame& frame) override {
    published.emplace_back(channel, frame.id.bits());
    return Ok{};
  }
};

// Only the encoded bytes are set; the item's text and other fields stay empty.
HubItem binary(const hub::CanBridgeMessage& message) {
  return HubItem{HubItem::Kind::Binary, hub::encode_bridge_message(message), {}, {}};
}

// The payload is always two bytes, so this frame is never cut. Passing ext_id false gives a
// standard identifier, which the cases expect to be counted and not published.
HubItem frame(std::uint32_t id, bool ext_id = true) {
  return binary({hub::OrvStdCanMsg{.id = id, .data = {1, 2}, .ext_id = ext_id}});
}

// Fills the payload with size bytes of 0xA5 and marks it CAN FD. The cases expect sizes over 8 to
// be counted as cut_fd and exactly 8 not to be.
HubItem fd_frame(std::uint32_t id, std::size_t size, bool ext_id = true) {
  return binary(
      {hub::OrvStdCanMsg{.id = id, .data = std::vector<std::uint8_t>(size, 0xA5), .ext_id = ext_id, .can_fd = true}});
}

// For the items that carry text or nothing at all: Text, Error, End, Ping, Pong and Close.
HubItem of_kind(HubItem::Kind kind, std::string text = {}) { return HubItem{kind, {}, std::move(text), {}}; }

struct Case {
  const char* name;
  HubItem item;
  std::vector<Published> published;
  std::vector<Line> lines;
  const char* error;        ///< the description of the item's error; nullptr: handled
  CounterSnapshot counted;  ///< what one such item adds to the counters
};

// In these cases the identifier's top byte picks the channel. For example, 0x0D0000FF has top byte
// 0x0D, so it is published on channel 0 (tsl_all) and on 13, and the snapshot has 1 at indexes 0
// and 13. Top bytes 14 to 31 are only counted as unrouted_channel. Top bytes 32 and above are also
// warned about and counted as invalid_channel.
std::vector<Case> cases() {
  const LogLevel warn = LogLevel::Warn;
  const LogLevel error = LogLevel::Error;
  const char* handled = nullptr;
  return {
      {"vehicle frame", frame(0x01020304), {{0, 0x01020304}, {1, 0x01020304}}, {}, handled, snapshot({1, 1})},
      {"sandbox frame, the last channel",
       frame(0x0D0000FF),
       {{0, 0x0D0000FF}, {13, 0x0D0000FF}},
       {},
       handled,
       snapshot({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"channel 0 goes to tsl_all twice",
       frame(0x00123456),
       {{0, 0x00123456}, {0, 0x00123456}},
       {},
       handled,
       snapshot({2})},
      // A CAN FD payload over 8 bytes is published cut to 8 and counted once per frame.
      {"CAN FD frame of 64 bytes",
       fd_frame(0x02000001, 64),
       {{0, 0x02000001}, {2, 0x02000001}},
       {},
       handled,
       snapshot({1, 0, 1}, {{"cut_fd", 1}})},
      {"CAN FD frame of 9 bytes on channel 0, twice on tsl_all",
       fd_frame(0x00000001, 9),
       {{0, 0x00000001}, {0, 0x00000001}},
       {},
       handled,
       snapshot({2}, {{"cut_fd", 1}})},
      {"CAN FD frame of 8 bytes, whole",
       fd_frame(0x02000001, 8),
       {{0, 0x02000001}, {2, 0x02000001}},
       {},
       handled,
       snapshot({1, 0, 1})},
      // Not published at all: counted as that, not as cut.
      {"CAN FD frame of 64 bytes, standard identifier",
       fd_frame(0x123, 64, false),
       {},
       {},
       handled,
       snapshot({}, {{"standard_id", 1}})},
      {"CAN FD frame of 64 bytes, channel 14",
       fd_frame(0x0E000000, 64),
       {},
       {},
       handled,
       snapshot({}, {{"unrouted_channel", 1}})},
      {"standard identifier", frame(0x01000000, false), {}, {}, handled, snapshot({}, {{"standard_id", 1}})},
      {"channel 14, no topic", frame(0x0E000000), {}, {}, handled, snapshot({}, {{"unrouted_channel", 1}})},
      {"channel 31, no topic", frame(0x1F000000), {}, {}, handled, snapshot({}, {{"unrouted_channel", 1}})},
      {"channel 32, not an extended identifier",
       frame(0x20000000),
       {},
       {{warn, "Received message with invalid id_c: 32"}},
       handled,
       snapshot({}, {{"invalid_channel", 1}})},
      {"channel 255",
       frame(0xFF000001),
       {},
       {{warn, "Received message with invalid id_c: 255"}},
       handled,
       snapshot({}, {{"invalid_channel", 1}})},
      {"undecodable",
       HubItem{HubItem::Kind::Binary, {0x12, 0x02, 0x08, 0xFF}, {}, {}},
       {},
       {{error,
         "Error decoding message: DecodeError { description: \"invalid varint\", stack: [(\"OrvStdCanMsg\", \"id\"), "
         "(\"CanBridgeMessage\", \"msg\")] }"}},
       "failed to decode Protobuf message: OrvStdCanMsg.id: CanBridgeMessage.msg: invalid varint",
       snapshot({}, {{"undecodable", 1}})},
      {"empty message",
       binary({}),
       {},
       {{warn, "Received empty message from peer"}},
       handled,
       snapshot({}, {{"empty", 1}})},
      {"loss indication",
       binary({hub::LossIndication{3, 0, 1}}),
       {},
       {{warn, "Received loss indication: LossIndication { w2c: 3, c2w: 0, err: 1 }"}},
       handled,
       snapshot({}, {{"loss_w2c", 3}, {"loss_err", 1}})},
      {"text, escaped",
       of_kind(HubItem::Kind::Text, "hi\n"),
       {},
       {{error, "Peer said hi\\n"}},
       "hi\\n",
       snapshot({}, {{"text", 1}})},
      {"receive error",
       of_kind(HubItem::Kind::Error, "Os { code: 104 }"),
       {},
       {{error, "Error receiving message from websocket: Os { code: 104 }"}},
       "Os { code: 104 }",
       {}},
      {"end of stream",
       of_kind(HubItem::Kind::End),
       {},
       {{error, "Received NULL message from websocket"}},
       "Got none",
       {}},
      {"ping", of_kind(HubItem::Kind::Ping), {}, {}, handled, {}},
      {"pong", of_kind(HubItem::Kind::Pong), {}, {}, handled, {}},
      {"close", of_kind(HubItem::Kind::Close, "bye"), {}, {}, handled, {}},
  };
}

// Passes empty send counts and 0 as the third argument, so only the item rows can be nonzero. Both
// sides become full number lists, which means a stray count in any row fails the comparison.
std::vector<std::uint64_t> counted(const HubItemCounts& counts) { return as_numbers(take_snapshot(counts, {}, 0)); }

// A case with an error must return an ErrorValue whose description matches exactly. Every other
// case must succeed. Receive errors, end of stream and control frames must leave every counter at
// zero.
TEST(HandleHubItem, EachKindOfItem) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    RecordingLogger log;
    HubItemCounts counts;
    const auto outcome = handle_hub_item(c.item, sink, counts, log);
    EXPECT_EQ(sink.published, c.published);
    EXPECT_EQ(counted(counts), as_numbers(c.counted));
    EXPECT_EQ(log.texts(), c.lines);
    if (c.error) {
      ASSERT_FALSE(outcome.ok());
      const auto* reported = std::get_if<ErrorValue>(&outcome.error());
      ASSERT_NE(reported, nullptr);
      EXPECT_EQ(reported->description, c.error);
    } else {
      EXPECT_TRUE(outcome.ok());
    }
  }
}

// The first publish fails, and its PortError comes back as the outcome. Nothing is counted, not
// even cut_fd, although the payload is 64 bytes.
TEST(HandleHubItem, AFrameWhosePublishFailedIsCountedNeitherPublishedNorCut) {
  struct FailingSink final : FrameSink {
    Result<Ok, PortError> publish(std::size_t, const CanFrame&) override { return Err{PortError{"gone"}}; }
  } sink;
  RecordingLogger log;
  HubItemCounts counts;
  const auto outcome = handle_hub_item(fd_frame(0x02000001, 64), sink, counts, log);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(std::holds_alternative<PortError>(outcome.error()));
  EXPECT_EQ(counted(counts), as_numbers(snapshot({})));
}

// The counters keep running totals across calls. Frames 0x02000000 and 0x02000001 add 2 on channel
// 2, 0x05000000 adds 1 on channel 5, and all three add 3 on tsl_all.
TEST(HandleHubItem, CountsAddUpOverItems) {
  RecordingSink sink;
  RecordingLogger log;
  HubItemCounts counts;
  for (const HubItem& item : {binary({hub::LossIndication{3, 0, 1}}), binary({hub::LossIndication{4, 5, 0xFFFFFFFF}}),
                              frame(0x02000000), frame(0x02000001), frame(0x05000000)}) {
    (void)handle_hub_item(item, sink, counts, log);
  }
  // The loss sums are w2c 3+4=7, c2w 0+5=5, and err 1+0xFFFFFFFF=0x100000000. That last sum needs
  // more than 32 bits, so the total has to be kept in a wider count.
  EXPECT_EQ(counted(counts),
            as_numbers(snapshot({3, 0, 2, 0, 0, 1}, {{"loss_w2c", 7}, {"loss_c2w", 5}, {"loss_err", 0x100000000}})));
}

}  // namespace
}  // namespace tessel::bridge
