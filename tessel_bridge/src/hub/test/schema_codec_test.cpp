// The hub codec against hand-written bytes: the exact encodings, the decoding
// rules (merging, skipping, nesting budget) and the exact error texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "hub/schema.hpp"
#include "hub/varint.hpp"

namespace tessel::hub {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads hex tokens separated by whitespace, so "12 0A" gives {0x12, 0x0A}; reading stops at the
// first token that is not hex.
Bytes hex(const std::string& text) {
  std::istringstream in(text);
  Bytes out;
  unsigned value = 0;
  while (in >> std::hex >> value) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

// Puts times copies of part end to end; used for runs of group keys.
Bytes repeat(const Bytes& part, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Wraps a CAN frame as the message's frame member, so cases can build frames with designated
// initialisers.
CanBridgeMessage frame(OrvStdCanMsg f) { return CanBridgeMessage{std::move(f)}; }

// Gives "ok" on success and the error's debug form otherwise, so a failing assertion prints the
// description and the path.
std::string show(const Result<CanBridgeMessage, DecodeError>& r) { return r ? "ok" : r.error().debug(); }

// One case: its trace name, the message, and the exact bytes that encoding must give.
struct EncodeCase {
  const char* name;
  CanBridgeMessage message;
  Bytes bytes;
};

// The two halves of varint.hpp agree at every length, and a read that fails
// leaves its position where it was (the codec's errors rely on both).
TEST(Varint, ReadsWhatItWritesAndRefusesCutOrOverlongOnes) {
  // Values on both sides of points where a varint of seven bits per byte gains a byte, such as
  // 0x7F and 0x80, plus the 32-bit and 64-bit extremes.
  for (const std::uint64_t value : {0ULL, 1ULL, 0x7FULL, 0x80ULL, 0x3FFFULL, 0x4000ULL, 0xFFFFFFFFULL,
                                    0x7FFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL}) {
    Bytes bytes;
    append_varint(bytes, value);
    // append_varint and varint_size must agree on the length.
    ASSERT_EQ(bytes.size(), varint_size(value));
    const std::uint8_t* pos = bytes.data();
    std::uint64_t got = 0;
    EXPECT_TRUE(read_varint(pos, bytes.data() + bytes.size(), got)) << value;
    EXPECT_EQ(got, value);
    // A successful read moves pos exactly past the written bytes.
    EXPECT_EQ(pos, bytes.data() + bytes.size());
    if (bytes.size() > 1) {  // cut before its last byte
      pos = bytes.data();
      // Ending the range one byte early leaves the varint unfinished; the read fails and pos must
      // not move.
      EXPECT_FALSE(read_varint(pos, bytes.data() + bytes.size() - 1, got)) << value;
      EXPECT_EQ(pos, bytes.data());
    }
  }
  // Two inputs that run past what a 64-bit varint can hold, and an empty range; each must fail
  // with pos untouched.
  for (const auto& bad : {hex("FF FF FF FF FF FF FF FF FF 02"), hex("80 80 80 80 80 80 80 80 80 80 00"), Bytes{}}) {
    const std::uint8_t* pos = bad.data();
    std::uint64_t got = 0;
    EXPECT_FALSE(read_varint(pos, bad.data() + bad.size(), got));
    EXPECT_EQ(pos, bad.data());
  }
}

// Presence matters in the expected bytes: an all-default frame still gives its member key and a
// zero length, a present receive_time is written even when zero, and an empty message gives no
// bytes at all.
TEST(SchemaEncode, GivesExactBytesAndDecodesBack) {
  const EncodeCase cases[] = {
      {"id, data, ext_id", frame({.id = 0x123, .data = {0x11, 0x22, 0x33}, .ext_id = true}),
       hex("12 0A 08 A3 02 12 03 11 22 33 18 01")},
      {"can_fd, brs, receive_time",
       frame({.id = 0x123, .can_fd = true, .can_fd_brs = true, .receive_time = MonotonicClock{500}}),
       hex("12 0C 08 A3 02 20 01 28 01 3A 03 08 F4 03")},
      {"present zero receive_time", frame({.id = 5, .receive_time = MonotonicClock{0}}), hex("12 04 08 05 3A 00")},
      {"all default frame", frame({}), hex("12 00")},
      {"loss indication", CanBridgeMessage{LossIndication{3, 0, 1}}, hex("1A 04 08 03 18 01")},
      {"empty", CanBridgeMessage{}, {}},
      {"largest id and clock", frame({.id = 0xFFFFFFFF, .receive_time = MonotonicClock{0xFFFFFFFF}}),
       hex("12 0E 08 FF FF FF FF 0F 3A 06 08 FF FF FF FF 0F")},
      // A 200-byte payload needs a two-byte length, inside and out.
      {"long payload", frame({.data = Bytes(200, 0xAB)}), concat({hex("12 CB 01 12 C8 01"), Bytes(200, 0xAB)})},
  };
  // Each case checks the encoder against fixed bytes, then checks that decoding those same bytes
  // gives back the original message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_bridge_message(c.message), c.bytes);
    auto decoded = decode_bridge_message(c.bytes);
    // Stops the case before a failed result is dereferenced.
    ASSERT_TRUE(decoded) << show(decoded);
    EXPECT_EQ(*decoded, c.message);
  }
}

// The encoder appends after what the buffer already holds; the leading 0xEE must stay in place.
TEST(SchemaEncode, AppendsToExistingBuffer) {
  Bytes out = {0xEE};
  encode_bridge_message_into(CanBridgeMessage{LossIndication{3, 0, 1}}, out);
  EXPECT_EQ(out, hex("EE 1A 04 08 03 18 01"));
}

// Input bytes and the message that decoding must produce from them.
struct DecodeCase {
  const char* name;
  Bytes bytes;
  CanBridgeMessage expected;
};

// Decoding follows the merge rules the case names state: a repeated scalar keeps its last value, a
// repeated frame member merges into the earlier one, switching between the two members of msg
// starts the new one afresh, and unknown fields of every wire type are skipped at any level.
TEST(SchemaDecode, ReadsMergesAndSkips) {
  const DecodeCase cases[] = {
      {"zero bytes", {}, {}},
      {"unknown field 1, empty", hex("0A 00"), {}},
      {"member 2 then member 3", hex("12 02 08 05 1A 02 10 07"), CanBridgeMessage{LossIndication{0, 7, 0}}},
      {"member 3 then member 2 starts afresh", hex("1A 02 08 01 12 02 18 01"), frame({.ext_id = true})},
      {"member 2 twice merges", hex("12 05 08 05 12 01 AA 12 03 12 01 BB"), frame({.id = 5, .data = {0xBB}})},
      {"member 2, 3, 2 drops the first frame", hex("12 02 08 05 1A 00 12 02 18 01"), frame({.ext_id = true})},
      {"receive_time twice merges", hex("12 06 3A 02 08 09 3A 00"), frame({.receive_time = MonotonicClock{9}})},
      {"id above 32 bits keeps the low bits", hex("12 06 08 87 80 80 80 10"), frame({.id = 7})},
      {"ten-byte varint with 64th bit", hex("12 0B 08 FF FF FF FF FF FF FF FF FF 01"), frame({.id = 0xFFFFFFFF})},
      {"bool sent as 02", hex("12 02 18 02"), frame({.ext_id = true})},
      {"last scalar wins", hex("12 06 08 01 08 02 20 00"), frame({.id = 2})},
      {"padded key varint", hex("92 80 00 02 08 01"), frame({.id = 1})},
      {"empty group in field 1", hex("0B 0C"), {}},
      {"group holding every wire type",
       hex("0B 08 96 01 11 01 02 03 04 05 06 07 08 1A 01 00 25 01 02 03 04 23 24 0C"),
       {}},
      {"unknown field 6 and 9 inside a frame", hex("12 09 30 01 08 04 4D 00 00 00 00"), frame({.id = 4})},
      {"unknown field inside receive_time", hex("12 04 3A 02 10 01"), frame({.receive_time = MonotonicClock{0}})},
      {"unknown field inside a loss indication", hex("1A 04 20 05 10 06"), CanBridgeMessage{LossIndication{0, 6, 0}}},
      {"large unknown field number", hex("F8 FF FF FF 0F 01"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_bridge_message(c.bytes);
    ASSERT_TRUE(decoded) << show(decoded);
    EXPECT_EQ(*decoded, c.expected);
  }
}

// Hex input and the text that display() must give after its fixed prefix.
struct ErrorCase {
  const char* bytes;
  const char* display;
};

// A failure inside a nested message names its path as Message.field pairs, innermost first and
// ending with CanBridgeMessage.msg; failures on the outer message's own keys carry no path.
TEST(SchemaDecode, MalformedBridgeMessagesGiveExactErrors) {
  const ErrorCase cases[] = {
      {"12 02 08 FF", "OrvStdCanMsg.id: CanBridgeMessage.msg: invalid varint"},
      {"12 02 08 96 01", "CanBridgeMessage.msg: delimited length exceeded"},
      {"12 05 08", "CanBridgeMessage.msg: buffer underflow"},
      {"10 01", "CanBridgeMessage.msg: invalid wire type: Varint (expected LengthDelimited)"},
      {"00", "invalid tag value: 0"},
      {"0E", "invalid wire type value: 6"},
      {"0F", "invalid wire type value: 7"},
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"FF FF FF FF FF FF FF FF FF 01", "invalid key value: 18446744073709551615"},
      {"80", "invalid varint"},
      {"12 0B 08 FF FF FF FF FF FF FF FF FF 02", "OrvStdCanMsg.id: CanBridgeMessage.msg: invalid varint"},
      {"12 0B 08 FF FF FF FF FF FF FF FF FF 81 00", "OrvStdCanMsg.id: CanBridgeMessage.msg: invalid varint"},
      {"0B 14", "unexpected end group tag"},
      {"0C", "unexpected end group tag"},
      {"0B", "invalid varint"},
      {"09 01 02 03", "buffer underflow"},
      {"0D 01", "buffer underflow"},
      {"0A 05 00", "buffer underflow"},
      {"13 14", "CanBridgeMessage.msg: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"14", "CanBridgeMessage.msg: invalid wire type: EndGroup (expected LengthDelimited)"},
      // Three levels: the innermost pair comes first.
      {"12 03 3A 01 08",
       "MonotonicClock.us_since_system_boot: OrvStdCanMsg.receive_time: CanBridgeMessage.msg: invalid varint"},
      {"12 02 3D 00",
       "OrvStdCanMsg.receive_time: CanBridgeMessage.msg: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"12 02 12 05", "OrvStdCanMsg.data: CanBridgeMessage.msg: buffer underflow"},
      {"1A 02 09 00", "LossIndication.w2c: CanBridgeMessage.msg: invalid wire type: SixtyFourBit (expected Varint)"},
      {"12 02 1A 01",
       "OrvStdCanMsg.ext_id: CanBridgeMessage.msg: invalid wire type: LengthDelimited (expected Varint)"},
      // A failing unknown field or key inside a frame adds no pair for the frame.
      {"12 01 30", "CanBridgeMessage.msg: invalid varint"},
      {"12 01 00", "CanBridgeMessage.msg: invalid tag value: 0"},
      // An error after a good field still discards the whole message.
      {"12 02 08 05 0E", "invalid wire type value: 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto decoded = decode_bridge_message(hex(c.bytes));
    ASSERT_FALSE(decoded);
    // display() puts the same opening words before every error, so the cases hold only the rest.
    EXPECT_EQ(decoded.error().display(), std::string("failed to decode Protobuf message: ") + c.display);
  }
}

// debug() shows the bare description and the stack as (message, field) pairs, innermost first; an
// error at the top level has an empty stack.
TEST(SchemaDecode, DebugFormListsDescriptionAndStack) {
  auto nested = decode_bridge_message(hex("12 02 08 FF"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(
      nested.error().debug(),
      R"(DecodeError { description: "invalid varint", stack: [("OrvStdCanMsg", "id"), ("CanBridgeMessage", "msg")] })");
  auto top = decode_bridge_message(hex("00"));
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().debug(), R"(DecodeError { description: "invalid tag value: 0", stack: [] })");
}

// Unknown groups opened one inside the other: `depth` start keys of the field,
// then the matching end keys.
Bytes nested_groups(int depth, std::uint8_t field = 1) {
  // A key is field << 3 with wire type 3 for a group start and 4 for its end, so field 6 gives
  // 0x33 and 0x34, and depth 2 yields 33 33 34 34.
  const auto start = static_cast<std::uint8_t>(field << 3 | 3), end = static_cast<std::uint8_t>(field << 3 | 4);
  return concat({repeat({start}, depth), repeat({end}, depth)});
}

// Wraps inner in the frame member of CanBridgeMessage: key 0x12, the length as a varint, then the
// bytes, so three inner bytes follow 12 03.
Bytes std_can_msg_holding(const Bytes& inner) {
  Bytes out = {0x12};
  append_varint(out, inner.size());
  return concat({out, inner});
}

TEST(SchemaDecode, NestingBudgetIsOneHundred) {
  // Exactly 100 nested groups fit; 101 fail with an error that has no path.
  EXPECT_TRUE(decode_bridge_message(nested_groups(100)));
  auto too_deep = decode_bridge_message(nested_groups(101));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().display(), "failed to decode Protobuf message: recursion limit reached");

  // Inside a frame the budget is one lower, and the error passes out through msg.
  auto in_frame = [](int depth) { return decode_bridge_message(std_can_msg_holding(nested_groups(depth, 6))); };
  // Field 6 is unknown inside OrvStdCanMsg, so these groups are skipped as unknown fields within
  // the frame and still draw on the budget.
  EXPECT_TRUE(in_frame(99));
  auto frame_too_deep = in_frame(100);
  ASSERT_FALSE(frame_too_deep);
  EXPECT_EQ(frame_too_deep.error().display(),
            "failed to decode Protobuf message: CanBridgeMessage.msg: recursion limit reached");

  // Even a varint needs budget: the innermost of 100 groups has none left.
  auto leaf = decode_bridge_message(concat({repeat({0x0B}, 100), {0x08, 0x01}, repeat({0x0C}, 100)}));
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().description, "recursion limit reached");
}

TEST(SchemaDecode, InfoReadsEveryField) {
  auto info =
      decode_info(hex("08 01 10 01 18 C8 D0 07 1A 06 A0 C2 1E C0 84 3D 20 FF FF FF FF 1F 2A 06 32 2E 33 E2 82 "
                      "AC 2A 03 31 2E 30 30 02 18 80 89 7A"));
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_TRUE(info->can_fd_capable);
  EXPECT_TRUE(info->extended_id_capable);
  // One unpacked element, then a packed run of two, then another unpacked one.
  EXPECT_EQ(info->supported_baud_rates, (std::vector<std::uint32_t>{125000, 500000, 1000000, 2000000}));
  // The largest 32-bit value comes back whole.
  EXPECT_EQ(info->device_type, 0xFFFFFFFFu);
  EXPECT_EQ(info->firmware_version, "1.0");  // the last occurrence wins
  EXPECT_EQ(info->bridge_pb_version, 2u);

  // No bytes give an Info with every field at its default.
  auto empty = decode_info({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Info{});
}

// Info is the top-level message here, so each error path holds a single Info.<field> pair, and the
// first three cases show that strings must be valid UTF-8.
TEST(SchemaDecode, MalformedInfoGivesExactErrors) {
  const std::string html = "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>";
  const ErrorCase cases[] = {
      {"2A 01 FF", "Info.firmware_version: invalid string value: data is not UTF-8 encoded"},
      {"2A 03 ED A0 80", "Info.firmware_version: invalid string value: data is not UTF-8 encoded"},  // surrogate
      {"2A 02 C0 80", "Info.firmware_version: invalid string value: data is not UTF-8 encoded"},     // overlong
      {"1A 01 96 01", "Info.supported_baud_rates: delimited length exceeded"},
      {"1A 03 96", "Info.supported_baud_rates: buffer underflow"},
      {"1A 01 96", "Info.supported_baud_rates: invalid varint"},
      {"1D 00 00 00 00", "Info.supported_baud_rates: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"22 00", "Info.device_type: invalid wire type: LengthDelimited (expected Varint)"},
      {"28 01", "Info.firmware_version: invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto decoded = decode_info(hex(c.bytes));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().display(), std::string("failed to decode Protobuf message: ") + c.display);
  }

  // An HTTP error page: "<" is field 7 with an end-group key.
  auto page = decode_info(Bytes(html.begin(), html.end()));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().description, "unexpected end group tag");
  // The failure comes at the very first key, outside any field, so no pair is recorded.
  EXPECT_TRUE(page.error().stack.empty());
}

// The debug form names the three counters in the order given to the constructor; the second case
// shows c2w at the largest unsigned 32-bit value.
TEST(SchemaDebugForm, LossIndicationShowsAllThreeCounters) {
  EXPECT_EQ(debug_form(LossIndication{3, 0, 1}), "LossIndication { w2c: 3, c2w: 0, err: 1 }");
  EXPECT_EQ(debug_form(LossIndication{0, 4294967295u, 0}), "LossIndication { w2c: 0, c2w: 4294967295, err: 0 }");
}

}  // namespace
}  // namespace tessel::hub
