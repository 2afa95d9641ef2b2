/*
 * Converts single frames between the hub's message and the bridge's CanFrame. from_hub keeps
 * everything it can and never fails. to_hub_into checks the length, then fills a caller-owned
 * message, and to_hub wraps it with a fresh one.
 */
#include "bridge/convert.hpp"

#include <algorithm>
#include <cstddef>

namespace tessel::bridge {

CanFrame from_hub(const hub::OrvStdCanMsg& frame) {
  CanFrame out;
  out.id = CanId(frame.id);
  out.extended = frame.ext_id;
  out.can_fd = frame.can_fd;
  out.can_fd_brs = frame.can_fd_brs;
  // A CAN FD frame keeps its length (modulo the field's range) but only its first 8 bytes fit.
  out.len = static_cast<std::uint8_t>(frame.data.size());
  std::copy_n(frame.data.begin(), std::min(frame.data.size(), out.data.size()), out.data.begin());
  out.hub_time_us = frame.receive_time ? frame.receive_time->us_since_system_boot : 0;
  return out;
}

Result<hub::OrvStdCanMsg, OversizedFrame> to_hub(const CanFrame& frame) {
  hub::OrvStdCanMsg out;
  if (auto converted = to_hub_into(frame, out); !converted) return Err{converted.error()};
  return out;
}

Result<Ok, OversizedFrame> to_hub_into(const CanFrame& frame, hub::OrvStdCanMsg& out) {
  // A len of 8 or less is within data, so the copy below can never read past it.
  if (frame.len > frame.data.size()) return Err{OversizedFrame{frame.id.bits(), frame.len}};
  out.id = frame.id.bits();
  // assign reuses the vector's existing capacity.
  out.data.assign(frame.data.begin(), frame.data.begin() + frame.len);
  // Outgoing frames are always sent as extended, classic CAN with no receive stamp, whatever flags
  // the CanFrame carries.
  out.ext_id = true;
  out.can_fd = false;
  out.can_fd_brs = false;
  out.receive_time.reset();
  return Ok{};
}

}  // namespace tessel::bridge
