// The bridge's own frame, known to no middleware: what the hub sends and what a
// send topic carries, as the core handles it. Adapters convert it to and from
// their message types (ros1/frame.hpp for TesselFrame).
#pragma once

#include <array>
#include <cstdint>

#include "base/channels.hpp"

namespace tessel::bridge {

using tessel::CanId;
using tessel::kChannelCount;
using tessel::kChannelNames;
using tessel::kFirstInvalidChannel;

struct CanFrame {
  CanId id;
  bool extended = true;  ///< a 29-bit identifier; false for an 11-bit one
  bool can_fd = false;
  bool can_fd_brs = false;
  /// The payload's length modulo 256; `data` holds its first 8 bytes, zero padded.
  /// On the send side a publisher may claim more than 8, which the core refuses.
  std::uint8_t len = 0;
  std::array<std::uint8_t, 8> data{};
  /// The hub's receive stamp in microseconds since its boot; 0 when it gave none.
  std::uint64_t hub_time_us = 0;

  friend bool operator==(const CanFrame&, const CanFrame&) = default;
};

}  // namespace tessel::bridge
