/*
 * Turns the hub's messages into protocol-buffer bytes and back. Decoding pulls keys from one
 * `Reader` and sends each field, by its number, to a reader function taken from that message's
 * `Table`; nested messages recurse through the same reader with a shrinking nesting budget.
 * Failures unwind as `false`, and each known field on the way out adds its (message, field) pair
 * to the `Reader`'s error. Encoding first sums the exact size of a message, grows the buffer once,
 * then writes front to back through a `Writer` that does no bounds checks, so each size function
 * must match its write function field for field.
 */
#include "hub/schema.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <variant>

#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "hub/varint.hpp"

namespace tessel::hub {
namespace {

// ---------------------------------------------------------------------------
// Decoding: a pull reader over the input and one table of fields per message.

enum class Wire : std::uint8_t { Varint, SixtyFourBit, LengthDelimited, StartGroup, EndGroup, ThirtyTwoBit };

// Listed in the enum's order, so `expect` can index by the wire value; values above 5 never reach
// here because `key` rejects them.
constexpr std::array<std::string_view, 6> kWireNames = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                                        "StartGroup", "EndGroup",     "ThirtyTwoBit"};

// Nesting budget of a top-level message.
constexpr int kNestingBudget = 100;

// Reads forward through the input; a failure leaves its reason in `error` and
// every caller returns false up to the top, each known field adding its pair.
class Reader {
 public:
  // `pos_` only moves forward and never passes `end_`: `advance` and `length` check `remaining()`,
  // and `read_varint` is given `end_`.
  explicit Reader(std::span<const std::uint8_t> in) : pos_(in.data()), end_(in.data() + in.size()) {}

  const std::uint8_t* pos() const { return pos_; }
  bool at_end() const { return pos_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  // Always returns false, so a caller can write `return in.fail(...)` and stop there.
  bool fail(std::string_view reason, std::string_view detail = {}) {
    error.description.assign(reason).append(detail);
    return false;
  }

  bool varint(std::uint64_t& out) {
    if (read_varint(pos_, end_, out)) return true;
    return fail(decode_reason::kInvalidVarint);
  }

  bool key(std::uint32_t& number, Wire& wire) {
    std::uint64_t key = 0;
    if (!varint(key)) return false;
    // A key is split into the field number (all but the low three bits) and the wire type (the low
    // three bits); a key that needs more than 32 bits is refused before either part is taken.
    if (key > 0xFFFFFFFFu) return fail(decode_reason::kInvalidKeyValue, std::to_string(key));
    const auto wire_value = static_cast<unsigned>(key & 7);
    if (wire_value > 5) return fail(decode_reason::kInvalidWireTypeValue, std::to_string(wire_value));
    number = static_cast<std::uint32_t>(key >> 3);
    // Field number 0 is refused here, so every caller can rely on `number >= 1`.
    if (number == 0) return fail(decode_reason::kInvalidTagZero);
    wire = static_cast<Wire>(wire_value);
    return true;
  }

  // A length that must fit in what is left of the input.
  bool length(std::size_t& out) {
    std::uint64_t len = 0;
    if (!varint(len)) return false;
    // Checking against what is left lets callers compute `pos() + len` as an end that always lies
    // inside the input.
    if (len > remaining()) return fail(decode_reason::kBufferUnderflow);
    out = static_cast<std::size_t>(len);
    return true;
  }

  bool advance(std::uint64_t n) {
    if (n > remaining()) return fail(decode_reason::kBufferUnderflow);
    pos_ += n;
    return true;
  }

  bool expect(Wire got, Wire expected) {
    if (got == expected) return true;
    std::string wires(kWireNames[static_cast<std::size_t>(got)]);
    wires.append(" (expected ").append(kWireNames[static_cast<std::size_t>(expected)]).append(")");
    return fail(decode_reason::kInvalidWireType, wires);
  }

  DecodeError error;

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

// Steps over a field with no table row; `budget` caps the depth of groups within groups, and an
// unknown field adds nothing to the error stack.
bool skip_field(Reader& in, Wire wire, std::uint32_t number, int budget) {
  if (budget <= 0) return in.fail(decode_reason::kRecursionLimit);
  std::uint64_t len = 0;
  switch (wire) {
    case Wire::Varint:
      return in.varint(len);
    case Wire::SixtyFourBit:
      return in.advance(8);
    case Wire::ThirtyTwoBit:
      return in.advance(4);
    case Wire::LengthDelimited:
      return in.varint(len) && in.advance(len);
    case Wire::StartGroup:
      for (;;) {
        std::uint32_t inner_number = 0;
        Wire inner_wire{};
        if (!in.key(inner_number, inner_wire)) return false;
        // A group closes only with an end tag of its own number; for example, group 5 closed by
        // end group 6 fails.
        if (inner_wire == Wire::EndGroup) {
          if (inner_number != number) return in.fail(decode_reason::kUnexpectedEndGroup);
          return true;
        }
        if (!skip_field(in, inner_wire, inner_number, budget - 1)) return false;
      }
    // An end-group tag where a field should start has no group to close, so it fails below.
    case Wire::EndGroup:
      break;
  }
  return in.fail(decode_reason::kUnexpectedEndGroup);
}

// One row per field number (index = number - 1); a row without a reader is an
// unused number and is skipped like any unknown field.
template <class M>
struct Field {
  std::string_view name;
  // Null for a field number the message does not use.
  bool (*read)(Reader&, M&, Wire, int budget);
};

template <class M>
struct Table;

template <class M>
bool read_field(Reader& in, M& msg, int budget) {
  std::uint32_t number = 0;
  Wire wire{};
  if (!in.key(number, wire)) return false;
  constexpr auto& fields = Table<M>::fields;
  // Since `key` guarantees `number >= 1`, `number - 1` cannot wrap. Numbers past the table and
  // rows with no reader are skipped like unknown fields.
  if (number - 1 < fields.size() && fields[number - 1].read != nullptr) {
    const Field<M>& field = fields[number - 1];
    if (field.read(in, msg, wire, budget)) return true;
    // Pushed while unwinding, so the innermost field comes first in the stack.
    in.error.stack.emplace_back(Table<M>::name, field.name);
    return false;
  }
  return skip_field(in, wire, number, budget);
}

// A nested message reads on through the same input and is checked against its
// declared end after each of its fields.
template <class M>
bool read_nested(Reader& in, M& msg, Wire wire, int budget) {
  if (!in.expect(wire, Wire::LengthDelimited)) return false;
  // The budget is checked only after the wire type, so a wrong wire type is reported ahead of the
  // depth limit.
  if (budget <= 0) return in.fail(decode_reason::kRecursionLimit);
  std::size_t len = 0;
  if (!in.length(len)) return false;
  const std::uint8_t* const end = in.pos() + len;
  // Each inner read is bounded only by the whole input, so the last field can run past `end`; for
  // example, a declared length of 2 holding a key byte and a two-byte varint leaves `pos()` at
  // `end + 1`, which is caught below.
  while (in.pos() < end) {
    if (!read_field(in, msg, budget - 1)) return false;
  }
  return in.pos() == end || in.fail(decode_reason::kDelimitedLengthExceeded);
}

template <auto member, class M>
bool read_uint32(Reader& in, M& msg, Wire wire, int) {
  std::uint64_t value = 0;
  if (!in.expect(wire, Wire::Varint) || !in.varint(value)) return false;
  // Keeps the low 32 bits of the varint: 2^32 + 1 is stored as 1.
  msg.*member = static_cast<std::uint32_t>(value);
  return true;
}

template <auto member, class M>
bool read_bool(Reader& in, M& msg, Wire wire, int) {
  std::uint64_t value = 0;
  if (!in.expect(wire, Wire::Varint) || !in.varint(value)) return false;
  // Any nonzero varint reads as true.
  msg.*member = value != 0;
  return true;
}

template <auto member, class M>
bool read_bytes(Reader& in, M& msg, Wire wire, int) {
  std::size_t len = 0;
  if (!in.expect(wire, Wire::LengthDelimited) || !in.length(len)) return false;
  (msg.*member).assign(in.pos(), in.pos() + len);
  return in.advance(len);
}

template <auto member, class M>
bool read_string(Reader& in, M& msg, Wire wire, int budget) {
  if (!read_bytes<member>(in, msg, wire, budget)) return false;
  // The bytes are copied before the check; on failure the whole decode returns the error, so the
  // partly filled message is dropped.
  return is_valid_utf8(msg.*member) || in.fail(decode_reason::kStringNotUtf8);
}

// Accepts one varint element, or a packed run of them.
template <auto member, class M>
bool read_packed_uint32(Reader& in, M& msg, Wire wire, int) {
  auto& values = msg.*member;
  std::uint64_t value = 0;
  // Besides a packed run, a lone varint element is taken, and each occurrence appends rather than
  // replaces.
  if (wire != Wire::LengthDelimited) {
    if (!in.expect(wire, Wire::Varint) || !in.varint(value)) return false;
    values.push_back(static_cast<std::uint32_t>(value));
    return true;
  }
  std::size_t len = 0;
  if (!in.length(len)) return false;
  const std::uint8_t* const end = in.pos() + len;
  while (in.pos() < end) {
    if (!in.varint(value)) return false;
    values.push_back(static_cast<std::uint32_t>(value));
  }
  return in.pos() == end || in.fail(decode_reason::kDelimitedLengthExceeded);
}

// A present clock takes the new occurrence's fields; an absent one starts at default.
template <class M>
bool read_receive_time(Reader& in, M& msg, Wire wire, int budget) {
  // Merging, rather than replacing, keeps fields from an earlier occurrence that a later one
  // leaves out.
  if (!msg.receive_time) msg.receive_time.emplace();
  return read_nested(in, *msg.receive_time, wire, budget);
}

// The same member merges; the other member (or none) is replaced by a fresh one.
template <class Member>
bool read_oneof(Reader& in, CanBridgeMessage& msg, Wire wire, int budget) {
  Member* held = std::get_if<Member>(&msg.msg);
  // Switching members drops whatever the other member held.
  if (held == nullptr) held = &msg.msg.emplace<Member>();
  return read_nested(in, *held, wire, budget);
}

// Row i holds field number i + 1; `name` and each row's name are what the error stack shows.
template <>
struct Table<MonotonicClock> {
  static constexpr std::string_view name = "MonotonicClock";
  static constexpr std::array<Field<MonotonicClock>, 1> fields = {{
      {"us_since_system_boot", &read_uint32<&MonotonicClock::us_since_system_boot>},
  }};
};

template <>
struct Table<OrvStdCanMsg> {
  static constexpr std::string_view name = "OrvStdCanMsg";
  // Field 6 has no row, so it is skipped when present.
  static constexpr std::array<Field<OrvStdCanMsg>, 7> fields = {{
      {"id", &read_uint32<&OrvStdCanMsg::id>},
      {"data", &read_bytes<&OrvStdCanMsg::data>},
      {"ext_id", &read_bool<&OrvStdCanMsg::ext_id>},
      {"can_fd", &read_bool<&OrvStdCanMsg::can_fd>},
      {"can_fd_brs", &read_bool<&OrvStdCanMsg::can_fd_brs>},
      {"", nullptr},
      {"receive_time", &read_receive_time<OrvStdCanMsg>},
  }};
};

template <>
struct Table<LossIndication> {
  static constexpr std::string_view name = "LossIndication";
  static constexpr std::array<Field<LossIndication>, 3> fields = {{
      {"w2c", &read_uint32<&LossIndication::w2c>},
      {"c2w", &read_uint32<&LossIndication::c2w>},
      {"err", &read_uint32<&LossIndication::err>},
  }};
};

template <>
struct Table<CanBridgeMessage> {
  static constexpr std::string_view name = "CanBridgeMessage";
  // Field 1 is unused; both members are named "msg" so the stack names the oneof rather than the
  // member.
  static constexpr std::array<Field<CanBridgeMessage>, 3> fields = {{
      {"", nullptr},
      {"msg", &read_oneof<OrvStdCanMsg>},
      {"msg", &read_oneof<LossIndication>},
  }};
};

template <>
struct Table<Info> {
  static constexpr std::string_view name = "Info";
  static constexpr std::array<Field<Info>, 6> fields = {{
      {"can_fd_capable", &read_bool<&Info::can_fd_capable>},
      {"extended_id_capable", &read_bool<&Info::extended_id_capable>},
      {"supported_baud_rates", &read_packed_uint32<&Info::supported_baud_rates>},
      {"device_type", &read_uint32<&Info::device_type>},
      {"firmware_version", &read_string<&Info::firmware_version>},
      {"bridge_pb_version", &read_uint32<&Info::bridge_pb_version>},
  }};
};

// The top level has no declared length, so fields are read until the input runs out, and only the
// first error is returned.
template <class M>
Result<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  M msg;
  while (!in.at_end()) {
    if (!read_field(in, msg, kNestingBudget)) return Err<DecodeError>{std::move(in.error)};
  }
  return msg;
}

// ---------------------------------------------------------------------------
// Encoding: sizes first, then one pass front to back.

constexpr std::uint8_t kKeyStdCanMsg = 0x12, kKeyLossIndication = 0x1A;
// Each key is the field number shifted left three bits, with the wire type in the low three, as
// `Reader::key` splits them; `kKeyId` is field 1 with Varint, 0x08. Every key is below 0x80, so
// the size functions count one byte per key.
constexpr std::uint8_t kKeyId = 0x08, kKeyData = 0x12, kKeyExtId = 0x18, kKeyCanFd = 0x20, kKeyCanFdBrs = 0x28,
                       kKeyReceiveTime = 0x3A;
constexpr std::uint8_t kKeyUsSinceBoot = 0x08;
constexpr std::uint8_t kKeyW2c = 0x08, kKeyC2w = 0x10, kKeyErr = 0x18;
constexpr std::uint8_t kKeyCanFdCapable = 0x08, kKeyExtendedIdCapable = 0x10, kKeyBaudRates = 0x1A,
                       kKeyDeviceType = 0x20, kKeyFirmwareVersion = 0x2A, kKeyBridgePbVersion = 0x30;

// A key byte and a varint, or nothing at the default.
std::size_t uint_field_size(std::uint64_t value) { return value == 0 ? 0 : 1 + varint_size(value); }
// The key byte, the length's varint, then the body.
std::size_t delimited_size(std::size_t len) { return 1 + varint_size(len) + len; }

// An all-zero clock has size 0 but is still written, as an empty nested message, when
// `receive_time` is set.
std::size_t clock_size(const MonotonicClock& clock) { return uint_field_size(clock.us_since_system_boot); }

// A true bool takes two bytes, the key and a 1. For example, id 5 with ext_id and nothing else
// gives 2 + 2 = 4 bytes, or 6 once wrapped by `encode_bridge_message_into`.
std::size_t frame_size(const OrvStdCanMsg& frame) {
  return uint_field_size(frame.id) + (frame.data.empty() ? 0 : delimited_size(frame.data.size())) +
         2 * (std::size_t{frame.ext_id} + frame.can_fd + frame.can_fd_brs) +
         (frame.receive_time ? delimited_size(clock_size(*frame.receive_time)) : 0);
}

std::size_t loss_size(const LossIndication& loss) {
  return uint_field_size(loss.w2c) + uint_field_size(loss.c2w) + uint_field_size(loss.err);
}

// The body of the packed run only; `delimited_size` adds its key and length.
std::size_t packed_size(const std::vector<std::uint32_t>& values) {
  std::size_t size = 0;
  for (std::uint32_t value : values) size += varint_size(value);
  return size;
}

std::size_t info_size(const Info& info) {
  return 2 * (std::size_t{info.can_fd_capable} + info.extended_id_capable) +
         (info.supported_baud_rates.empty() ? 0 : delimited_size(packed_size(info.supported_baud_rates))) +
         uint_field_size(info.device_type) +
         (info.firmware_version.empty() ? 0 : delimited_size(info.firmware_version.size())) +
         uint_field_size(info.bridge_pb_version);
}

// Writes through a raw pointer with no end, so the buffer must be sized beforehand by the matching
// size function.
class Writer {
 public:
  explicit Writer(std::uint8_t* out) : out_(out) {}
  void byte(std::uint8_t b) { *out_++ = b; }
  void varint(std::uint64_t value) { out_ = write_varint(out_, value); }
  void uint_field(std::uint8_t key, std::uint64_t value) {
    // A zero is left out, just as `uint_field_size` counts nothing for it.
    if (value == 0) return;
    byte(key);
    varint(value);
  }
  void bool_field(std::uint8_t key, bool value) {
    if (!value) return;
    byte(key);
    byte(1);
  }
  void header(std::uint8_t key, std::size_t len) {
    byte(key);
    varint(len);
  }

 private:
  std::uint8_t* out_;
};

// Fields are written in ascending number order, in the amounts `frame_size` counted.
void write_frame(Writer& out, const OrvStdCanMsg& frame) {
  out.uint_field(kKeyId, frame.id);
  if (!frame.data.empty()) {
    out.header(kKeyData, frame.data.size());
    for (std::uint8_t b : frame.data) out.byte(b);
  }
  out.bool_field(kKeyExtId, frame.ext_id);
  out.bool_field(kKeyCanFd, frame.can_fd);
  out.bool_field(kKeyCanFdBrs, frame.can_fd_brs);
  if (frame.receive_time) {
    // The clock's header length comes from the same `clock_size` used to size the frame, so both
    // agree.
    out.header(kKeyReceiveTime, clock_size(*frame.receive_time));
    out.uint_field(kKeyUsSinceBoot, frame.receive_time->us_since_system_boot);
  }
}

void write_loss(Writer& out, const LossIndication& loss) {
  out.uint_field(kKeyW2c, loss.w2c);
  out.uint_field(kKeyC2w, loss.c2w);
  out.uint_field(kKeyErr, loss.err);
}

// Bit rates packed, as proto3 writes repeated scalars.
void write_info(Writer& out, const Info& info) {
  out.bool_field(kKeyCanFdCapable, info.can_fd_capable);
  out.bool_field(kKeyExtendedIdCapable, info.extended_id_capable);
  if (!info.supported_baud_rates.empty()) {
    out.header(kKeyBaudRates, packed_size(info.supported_baud_rates));
    for (std::uint32_t rate : info.supported_baud_rates) out.varint(rate);
  }
  out.uint_field(kKeyDeviceType, info.device_type);
  if (!info.firmware_version.empty()) {
    out.header(kKeyFirmwareVersion, info.firmware_version.size());
    for (char c : info.firmware_version) out.byte(static_cast<std::uint8_t>(c));
  }
  out.uint_field(kKeyBridgePbVersion, info.bridge_pb_version);
}

}  // namespace

std::string DecodeError::display() const {
  std::string text = "failed to decode Protobuf message: ";
  // Pairs come innermost first, so the field nearest the failure is printed first.
  for (const auto& [message, field] : stack) {
    text.append(message).append(".").append(field).append(": ");
  }
  return text + description;
}

std::string DecodeError::debug() const {
  std::string text = "DecodeError { description: \"" + description + "\", stack: [";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i != 0) text += ", ";
    text.append("(\"").append(stack[i].first).append("\", \"").append(stack[i].second).append("\")");
  }
  return text + "] }";
}

void encode_bridge_message_into(const CanBridgeMessage& message, std::vector<std::uint8_t>& out) {
  // Bytes already in `out` are kept, and the message is appended after them.
  const std::size_t start = out.size();
  std::visit(Overloaded{
                 [&](const OrvStdCanMsg& frame) {
                   const std::size_t len = frame_size(frame);
                   // Grown once to the exact total, so the `Writer` below never runs past the end.
                   out.resize(start + delimited_size(len));
                   Writer writer(out.data() + start);
                   writer.header(kKeyStdCanMsg, len);
                   write_frame(writer, frame);
                 },
                 [&](const LossIndication& loss) {
                   const std::size_t len = loss_size(loss);
                   out.resize(start + delimited_size(len));
                   Writer writer(out.data() + start);
                   writer.header(kKeyLossIndication, len);
                   write_loss(writer, loss);
                 },
                 [](std::monostate) {},  // no member set: nothing on the wire
             },
             message.msg);
}

// A message with no member set encodes to an empty vector.
std::vector<std::uint8_t> encode_bridge_message(const CanBridgeMessage& message) {
  std::vector<std::uint8_t> out;
  encode_bridge_message_into(message, out);
  return out;
}

std::vector<std::uint8_t> encode_info(const Info& info) {
  // Sized exactly by `info_size`; empty rates or an empty version string take no bytes at all.
  std::vector<std::uint8_t> out(info_size(info));
  Writer writer(out.data());
  write_info(writer, info);
  return out;
}

// Extra data after a complete message is read as more fields, not refused.
Result<CanBridgeMessage, DecodeError> decode_bridge_message(std::span<const std::uint8_t> in) {
  return decode<CanBridgeMessage>(in);
}

Result<Info, DecodeError> decode_info(std::span<const std::uint8_t> in) { return decode<Info>(in); }

std::string debug_form(const LossIndication& loss) {
  return "LossIndication { w2c: " + std::to_string(loss.w2c) + ", c2w: " + std::to_string(loss.c2w) +
         ", err: " + std::to_string(loss.err) + " }";
}

}  // namespace tessel::hub
