// The hub's protocol-buffer messages as plain records, and their wire codec.
// One encoded CanBridgeMessage travels per binary WebSocket message; the body of
// the /info reply is one encoded Info. proto/can_bridge.proto documents the schema.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tessel::hub {

struct MonotonicClock {
  std::uint32_t us_since_system_boot = 0;
  bool operator==(const MonotonicClock&) const = default;
};

struct OrvStdCanMsg {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> data;
  bool ext_id = false;
  bool can_fd = false;
  bool can_fd_brs = false;
  std::optional<MonotonicClock> receive_time;
  bool operator==(const OrvStdCanMsg&) const = default;
};

struct LossIndication {
  std::uint32_t w2c = 0;
  std::uint32_t c2w = 0;
  std::uint32_t err = 0;
  bool operator==(const LossIndication&) const = default;
};

struct CanBridgeMessage {
  /// The oneof `msg`: nothing, `std_can_msg` or `loss_indication`.
  std::variant<std::monostate, OrvStdCanMsg, LossIndication> msg;
  bool operator==(const CanBridgeMessage&) const = default;
};

struct Info {
  bool can_fd_capable = false;
  bool extended_id_capable = false;
  std::vector<std::uint32_t> supported_baud_rates;
  std::uint32_t device_type = 0;
  std::string firmware_version;
  std::uint32_t bridge_pb_version = 0;
  bool operator==(const Info&) const = default;
};

/// The closed list of reasons a decode fails for. The three that end in ": " are
/// followed by the offending value ("invalid key value: 4294967296") or wire
/// types ("invalid wire type: Varint (expected LengthDelimited)").
namespace decode_reason {
inline constexpr std::string_view kInvalidVarint = "invalid varint";
inline constexpr std::string_view kInvalidKeyValue = "invalid key value: ";
inline constexpr std::string_view kInvalidWireTypeValue = "invalid wire type value: ";
inline constexpr std::string_view kInvalidTagZero = "invalid tag value: 0";
inline constexpr std::string_view kInvalidWireType = "invalid wire type: ";
inline constexpr std::string_view kBufferUnderflow = "buffer underflow";
inline constexpr std::string_view kDelimitedLengthExceeded = "delimited length exceeded";
inline constexpr std::string_view kUnexpectedEndGroup = "unexpected end group tag";
inline constexpr std::string_view kRecursionLimit = "recursion limit reached";
inline constexpr std::string_view kStringNotUtf8 = "invalid string value: data is not UTF-8 encoded";
inline constexpr std::array kAll = {kInvalidVarint,   kInvalidKeyValue, kInvalidWireTypeValue,    kInvalidTagZero,
                                    kInvalidWireType, kBufferUnderflow, kDelimitedLengthExceeded, kUnexpectedEndGroup,
                                    kRecursionLimit,  kStringNotUtf8};
}  // namespace decode_reason

/// A failed decode: the reason (one of decode_reason, with its value) and the
/// (message, field) pairs it passed out through, innermost first.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  /// failed to decode Protobuf message: OrvStdCanMsg.id: CanBridgeMessage.msg: invalid varint
  std::string display() const;
  /// DecodeError { description: "invalid varint", stack: [("OrvStdCanMsg", "id"), ...] }
  std::string debug() const;
};

/// Appends the encoding of `message` to `out` (front to back, one pass).
void encode_bridge_message_into(const CanBridgeMessage& message, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode_bridge_message(const CanBridgeMessage& message);
/// The /info reply body: fields at their defaults left out, bit rates packed.
std::vector<std::uint8_t> encode_info(const Info& info);

/// Never reads past `in`; on failure gives the first error with its field stack.
[[nodiscard]] Result<CanBridgeMessage, DecodeError> decode_bridge_message(std::span<const std::uint8_t> in);
[[nodiscard]] Result<Info, DecodeError> decode_info(std::span<const std::uint8_t> in);

/// LossIndication { w2c: 3, c2w: 0, err: 1 }
std::string debug_form(const LossIndication& loss);

}  // namespace tessel::hub
