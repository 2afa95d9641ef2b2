// Conversion of single frames between the hub's message and the bridge's frame.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "bridge/can_frame.hpp"
#include "hub/schema.hpp"

namespace tessel::bridge {

/// Never fails: `len` is the payload size modulo 256, `data` its first 8 bytes,
/// `hub_time_us` the hub's receive stamp (0 without one).
CanFrame from_hub(const hub::OrvStdCanMsg& frame);

/// A frame whose `len` is above 8: its 8 data bytes cannot carry it.
struct OversizedFrame {
  std::uint32_t id = 0;
  std::uint8_t len = 0;
};

/// An extended frame with the first `len` bytes; refused when `len` > 8.
[[nodiscard]] Result<hub::OrvStdCanMsg, OversizedFrame> to_hub(const CanFrame& frame);
/// to_hub into `out`, whose data keeps its room: no allocation once it has held 8 bytes.
[[nodiscard]] Result<Ok, OversizedFrame> to_hub_into(const CanFrame& frame, hub::OrvStdCanMsg& out);

}  // namespace tessel::bridge
