// A WebSocket frame as the hub sends it (RFC 6455, section 5.2), read from the
// bytes in front of the link's reader. The reader takes the frames a link carries
// nearly always (a whole binary message in one frame, a ping, a pong) straight
// from its buffer; everything else (a text message, a message in pieces, a close,
// a frame that breaks the protocol) goes to Beast, which knows every rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tessel::hub {

struct ServerFrameHead {
  bool final = false;           ///< FIN: the last frame of its message
  bool reserved_bits = false;   ///< RSV1-3: none may be set without an extension
  bool masked = false;          ///< a server's frames must not be
  bool minimal_length = false;  ///< the length in its shortest form, as RFC 6455 requires
  std::uint8_t opcode = 0;
  std::uint64_t payload_size = 0;
  std::size_t head_size = 0;  ///< with the extended length and the masking key

  /// The whole frame's size, head included. A length near 2^64 would wrap round
  /// with the head added: such a frame counts as the longest there is.
  std::uint64_t frame_size() const {
    return payload_size > UINT64_MAX - head_size ? UINT64_MAX : head_size + payload_size;
  }
};

/// The head of the frame that `bytes` begin with; nullopt while it is incomplete.
std::optional<ServerFrameHead> read_frame_head(std::span<const std::uint8_t> bytes);

/// What the link's reader does with a frame.
enum class FrameRoute {
  Binary,  ///< a whole binary message in one frame, no longer than the limit
  Ping,
  Pong,
  Beast,  ///< anything else
};

/// Where the frame with `head` goes, for messages of at most `max_message` bytes.
FrameRoute route_frame(const ServerFrameHead& head, std::size_t max_message);

}  // namespace tessel::hub
