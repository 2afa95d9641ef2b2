/*
 * Frames one binary WebSocket message in place, masking its payload, and hands out masking keys
 * drawn from the system's random source in batches of 64.
 */
#include "hub/ws/client_frame.hpp"

#include <stdlib.h>

#include <cassert>
#include <cstring>

namespace tessel::hub {

std::size_t frame_binary_message(std::span<std::uint8_t> room_and_payload, std::uint32_t key) {
  assert(room_and_payload.size() >= kMaxClientFrameHeader);
  const auto payload = room_and_payload.subspan(kMaxClientFrameHeader);
  const std::uint64_t size = payload.size();

  std::uint8_t header[kMaxClientFrameHeader];
  std::size_t length = 0;
  header[length++] = 0x82;  // FIN, binary
  // The payload's length picks the header form. For 300 bytes the header is 0x82, 0x80|126, 0x01,
  // 0x2C and then the key, 8 bytes in all, so the frame begins at offset 14 - 8 = 6.
  if (size < 126) {
    header[length++] = 0x80 | static_cast<std::uint8_t>(size);
  } else if (size <= 0xFFFF) {
    header[length++] = 0x80 | 126;
    header[length++] = static_cast<std::uint8_t>(size >> 8);
    header[length++] = static_cast<std::uint8_t>(size);
  } else {
    header[length++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[length++] = static_cast<std::uint8_t>(size >> shift);
  }
  std::uint8_t mask[4];
  // The key's bytes, in memory order, are the mask. Since 8 is a multiple of 4, byte i in the wide
  // loop meets mask[i % 4], just as it does in the tail loop.
  std::memcpy(mask, &key, sizeof mask);
  std::memcpy(header + length, mask, sizeof mask);
  length += sizeof mask;

  // Eight bytes at a time: the key repeats every four.
  std::uint64_t wide_key;
  std::memcpy(&wide_key, mask, 4);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&wide_key) + 4, mask, 4);
  std::size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, payload.data() + i, 8);
    chunk ^= wide_key;
    std::memcpy(payload.data() + i, &chunk, 8);
  }
  for (; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
  const std::size_t begin = kMaxClientFrameHeader - length;
  std::memcpy(room_and_payload.data() + begin, header, length);
  return begin;
}

std::uint32_t MaskKeys::next() {
  // used_ starts at the array's size, so the first call fills the batch.
  if (used_ == keys_.size()) {
    ::arc4random_buf(keys_.data(), sizeof keys_);
    used_ = 0;
  }
  return keys_[used_++];
}

}  // namespace tessel::hub
