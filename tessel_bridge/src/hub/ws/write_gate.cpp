#include "hub/ws/write_gate.hpp"

namespace tessel::hub {

void WriteGate::open_direct() {
  std::lock_guard lock(mutex_);
  open_ = true;
}

void WriteGate::stop_direct() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

void WriteGate::rest_done() {
  std::lock_guard lock(mutex_);
  rest_on_its_way_ = false;
}

bool WriteGate::beast_begins(std::optional<std::uint8_t> first_byte) {
  std::lock_guard lock(mutex_);
  if (rest_on_its_way_) return false;
  beast_writing_ = true;
  // A close frame of Beast's own (a hub that broke the protocol) ends direct
  // writes: nothing may follow it. A later piece of a frame may look like one; it
  // only stops direct writes early, which is safe.
  if (first_byte && (*first_byte & 0x0F) == 0x8) open_ = false;
  return true;
}

void WriteGate::beast_wrote(std::span<const std::uint8_t>) {}

void WriteGate::beast_write_done() {
  std::lock_guard lock(mutex_);
  beast_writing_ = false;
}

}  // namespace tessel::hub
