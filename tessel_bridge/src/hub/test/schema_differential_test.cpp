// The hub codec against libprotobuf's code for the same schema, on random
// messages: what either side writes, the other reads back equal.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "can_bridge.pb.h"
#include "hub/schema.hpp"

namespace tessel::hub {
namespace {

namespace pb = ::tessel::can_bridge;
using Bytes = std::vector<std::uint8_t>;

// --- libprotobuf's messages as our records ---------------------------------

OrvStdCanMsg to_record(const pb::OrvStdCanMsg& in) {
  OrvStdCanMsg out{.id = in.id(),
                   .data = Bytes(in.data().begin(), in.data().end()),
                   .ext_id = in.ext_id(),
                   .can_fd = in.can_fd(),
                   .can_fd_brs = in.can_fd_brs()};
  if (in.has_receive_time()) out.receive_time = MonotonicClock{in.receive_time().us_since_system_boot()};
  return out;
}

CanBridgeMessage to_record(const pb::CanBridgeMessage& in) {
  switch (in.msg_case()) {
    case pb::CanBridgeMessage::kStdCanMsg:
      return {to_record(in.std_can_msg())};
    case pb::CanBridgeMessage::kLossIndication: {
      const auto& loss = in.loss_indication();
      return {LossIndication{loss.w2c(), loss.c2w(), loss.err()}};
    }
    case pb::CanBridgeMessage::MSG_NOT_SET:
      break;
  }
  return {};
}

Info to_record(const pb::Info& in) {
  return Info{.can_fd_capable = in.can_fd_capable(),
              .extended_id_capable = in.extended_id_capable(),
              .supported_baud_rates = {in.supported_baud_rates().begin(), in.supported_baud_rates().end()},
              .device_type = in.device_type(),
              .firmware_version = in.firmware_version(),
              .bridge_pb_version = in.bridge_pb_version()};
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string hex_of(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

// --- random messages -------------------------------------------------------

class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}

  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(engine_); }

  // Often 0 (not written), otherwise any varint length from 1 to 5 bytes.
  std::uint32_t uint32() {
    if (chance(0.3)) return 0;
    const unsigned bits = 1 + below(32);
    return static_cast<std::uint32_t>(engine_()) >> (32 - bits);
  }

  std::string bytes(std::uint32_t max_len) {
    std::string out(below(max_len + 1), '\0');
    for (auto& c : out) c = static_cast<char>(below(256));
    return out;
  }

  // Valid UTF-8 from one- to four-byte characters.
  std::string utf8(std::uint32_t max_chars) {
    static const char* const kChars[] = {
        "a", "1", ".", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xED\x9F\xBF", "\xF0\x9F\x9A\x97", "\xF4\x8F\xBF\xBF"};
    std::string out;
    for (std::uint32_t n = below(max_chars + 1); n > 0; --n) out += kChars[below(std::size(kChars))];
    return out;
  }

  // Unknown fields of every wire type under the given numbers; groups nest a
  // few levels and may hold any numbers.
  void unknown_fields(google::protobuf::UnknownFieldSet& set, const std::vector<int>& numbers, int depth = 0) {
    static const std::vector<int> kAnyNumber = {1, 2, 3, 7, 16, 536870911};
    for (std::uint32_t n = below(4); n > 0; --n) {
      const int number = numbers[below(static_cast<std::uint32_t>(numbers.size()))];
      switch (below(depth < 3 ? 5 : 4)) {
        case 0:
          set.AddVarint(number, (static_cast<std::uint64_t>(engine_()) << 32 | engine_()) >> below(64));
          break;
        case 1:
          set.AddFixed32(number, static_cast<std::uint32_t>(engine_()));
          break;
        case 2:
          set.AddFixed64(number, static_cast<std::uint64_t>(engine_()) << 32 | engine_());
          break;
        case 3:
          set.AddLengthDelimited(number, bytes(20));
          break;
        default:
          unknown_fields(*set.AddGroup(number), kAnyNumber, depth + 1);
          break;
      }
    }
  }

  void maybe_unknown(google::protobuf::Message& message, const std::vector<int>& numbers, bool with_unknown) {
    if (with_unknown && chance(0.5)) unknown_fields(*message.GetReflection()->MutableUnknownFields(&message), numbers);
  }

  pb::CanBridgeMessage bridge_message(bool with_unknown) {
    pb::CanBridgeMessage message;
    switch (below(3)) {
      case 0: {
        auto& frame = *message.mutable_std_can_msg();
        frame.set_id(uint32());
        frame.set_data(bytes(chance(0.1) ? 300 : 8));
        frame.set_ext_id(chance(0.5));
        frame.set_can_fd(chance(0.5));
        frame.set_can_fd_brs(chance(0.5));
        if (chance(0.6)) {
          frame.mutable_receive_time()->set_us_since_system_boot(uint32());
          maybe_unknown(*frame.mutable_receive_time(), {2, 3, 1000}, with_unknown);
        }
        maybe_unknown(frame, {6, 8, 100}, with_unknown);
        break;
      }
      case 1: {
        auto& loss = *message.mutable_loss_indication();
        loss.set_w2c(uint32());
        loss.set_c2w(uint32());
        loss.set_err(uint32());
        maybe_unknown(loss, {4, 5, 99}, with_unknown);
        break;
      }
      default:
        break;
    }
    maybe_unknown(message, {1, 4, 15, 16, 2047, 536870911}, with_unknown);
    return message;
  }

  pb::Info info(bool with_unknown = true) {
    pb::Info info;
    info.set_can_fd_capable(chance(0.5));
    info.set_extended_id_capable(chance(0.5));
    for (std::uint32_t n = below(6); n > 0; --n) info.add_supported_baud_rates(uint32());
    info.set_device_type(uint32());
    info.set_firmware_version(utf8(12));
    info.set_bridge_pb_version(uint32());
    maybe_unknown(info, {7, 8, 1000}, with_unknown);
    return info;
  }

 private:
  std::mt19937 engine_;
};

constexpr int kRounds = 3000;

// Our encoding of the reference's record is libprotobuf's byte for byte, we read
// libprotobuf's bytes as the record, and libprotobuf reads ours as the record.
template <class Pb, class Encode, class Decode>
void expect_same_bytes_both_ways(const Pb& reference, Encode encode, Decode decode) {
  const auto record = to_record(reference);
  const Bytes theirs = bytes_of(reference.SerializeAsString());
  SCOPED_TRACE(hex_of(theirs));

  const Bytes ours = encode(record);
  EXPECT_EQ(ours, theirs);

  auto decoded = decode(theirs);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  EXPECT_EQ(*decoded, record);

  Pb parsed;
  ASSERT_TRUE(parsed.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  EXPECT_EQ(to_record(parsed), record);
}

TEST(SchemaDifferential, BothSidesWriteTheSameBytesAndReadEachOther) {
  Random random(20240611);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(
        expect_same_bytes_both_ways(random.bridge_message(false), encode_bridge_message, decode_bridge_message));
  }
}

TEST(SchemaDifferential, UnknownFieldsAreSkippedAsLibprotobufDoes) {
  Random random(7);
  for (int round = 0; round < kRounds; ++round) {
    const pb::CanBridgeMessage reference = random.bridge_message(true);
    const Bytes theirs = bytes_of(reference.SerializeAsString());
    SCOPED_TRACE(hex_of(theirs));
    auto decoded = decode_bridge_message(theirs);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded, to_record(reference));
  }
}

// Concatenated encodings parse as one message whose later fields merge into or
// replace the earlier ones; libprotobuf's parser defines the expected result.
TEST(SchemaDifferential, ConcatenatedMessagesMergeAsLibprotobufDoes) {
  Random random(99);
  for (int round = 0; round < kRounds; ++round) {
    const std::string joined = random.bridge_message(true).SerializeAsString() +
                               random.bridge_message(true).SerializeAsString() +
                               (random.chance(0.3) ? random.bridge_message(true).SerializeAsString() : "");
    pb::CanBridgeMessage merged;
    ASSERT_TRUE(merged.ParseFromString(joined));
    SCOPED_TRACE(hex_of(bytes_of(joined)));
    auto decoded = decode_bridge_message(bytes_of(joined));
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded, to_record(merged));
  }
}

TEST(SchemaDifferential, InfoReadsAsLibprotobufWritesIt) {
  Random random(3);
  for (int round = 0; round < kRounds; ++round) {
    const std::string single = random.info().SerializeAsString();
    const std::string joined = random.chance(0.3) ? single + random.info().SerializeAsString() : single;
    pb::Info reference;
    ASSERT_TRUE(reference.ParseFromString(joined));
    SCOPED_TRACE(hex_of(bytes_of(joined)));
    auto decoded = decode_info(bytes_of(joined));
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded, to_record(reference));
  }
}

// The simulated hub's /info body comes from encode_info.
TEST(SchemaDifferential, InfoWritesAsLibprotobufDoesAndReadsBack) {
  Random random(5);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(expect_same_bytes_both_ways(random.info(false), encode_info, decode_info));
  }
  EXPECT_TRUE(encode_info(Info{}).empty());
}

}  // namespace
}  // namespace tessel::hub
