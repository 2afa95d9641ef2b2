/*
 * Parses the head of the frame at the front of the read buffer and decides whether the relay can
 * take that frame whole or must leave it to Beast. read_frame_head runs first on the buffered
 * bytes, and route_frame then judges only the head it produced. A head still missing bytes yields
 * nullopt, so the caller waits for more.
 */
#include "hub/ws/server_frame.hpp"

namespace tessel::hub {
namespace {

constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;
// A control frame's payload is at most this long and never comes in pieces.
constexpr std::uint64_t kMaxControlPayload = 125;

}  // namespace

std::optional<ServerFrameHead> read_frame_head(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  ServerFrameHead head;
  head.final = (bytes[0] & 0x80) != 0;
  head.reserved_bits = (bytes[0] & 0x70) != 0;
  head.opcode = bytes[0] & 0x0F;
  head.masked = (bytes[1] & 0x80) != 0;
  const std::uint8_t short_size = bytes[1] & 0x7F;
  std::size_t size_bytes = 0;
  if (short_size == 126) size_bytes = 2;
  if (short_size == 127) size_bytes = 8;
  // Example: 0x82 0x7E gives short_size 126, two length bytes and no mask, so head_size is 4; with
  // a mask it would be 8.
  head.head_size = 2 + size_bytes + (head.masked ? 4 : 0);
  if (bytes.size() < head.head_size) return std::nullopt;
  if (size_bytes == 0) {
    head.payload_size = short_size;
    head.minimal_length = true;
    return head;
  }
  // The extended length is big-endian: the bytes 0x01 0x00 give 256.
  for (std::size_t i = 0; i < size_bytes; ++i) head.payload_size = (head.payload_size << 8) | bytes[2 + i];
  // A 2-byte length under 126, or an 8-byte one up to 65535, could have been written shorter, so
  // it is not minimal.
  head.minimal_length = size_bytes == 2 ? head.payload_size >= 126 : head.payload_size > 0xFFFF;
  // The most significant bit of an 8-byte length must be zero.
  if (size_bytes == 8 && (head.payload_size >> 63) != 0) head.minimal_length = false;
  return head;
}

FrameRoute route_frame(const ServerFrameHead& head, std::size_t max_message) {
  if (!head.final || head.reserved_bits || head.masked || !head.minimal_length) return FrameRoute::Beast;
  switch (head.opcode) {
    case kOpBinary:
      return head.payload_size <= max_message ? FrameRoute::Binary : FrameRoute::Beast;
    case kOpPing:
      return head.payload_size <= kMaxControlPayload ? FrameRoute::Ping : FrameRoute::Beast;
    case kOpPong:
      return head.payload_size <= kMaxControlPayload ? FrameRoute::Pong : FrameRoute::Beast;
    default:
      return FrameRoute::Beast;
  }
}

}  // namespace tessel::hub
