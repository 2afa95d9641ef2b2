// A WebSocket frame as the client side sends it (RFC 6455, section 5.2): one whole
// binary message in a single frame, its payload masked with a key that a party on
// the path cannot predict.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessel::hub {

/// The longest client frame header: 2 bytes, an 8-byte length, the 4-byte key.
inline constexpr std::size_t kMaxClientFrameHeader = 14;

/// `room_and_payload` holds kMaxClientFrameHeader spare bytes and then the payload.
/// Writes the frame's header into the end of the spare bytes and masks the payload
/// in place with `key`; gives the offset at which the frame begins.
std::size_t frame_binary_message(std::span<std::uint8_t> room_and_payload, std::uint32_t key);

/// Masking keys from the system's random source, drawn in batches so that a frame
/// costs no system call.
class MaskKeys {
 public:
  std::uint32_t next();

 private:
  std::array<std::uint32_t, 64> keys_{};
  std::size_t used_ = keys_.size();
};

}  // namespace tessel::hub
