#include "hub/ws/write_gate.hpp"

#include <algorithm>

#include "hub/ws/server_frame.hpp"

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
  // A close frame of Beast's own (the answer to the hub's, a hub that broke the
  // protocol) ends direct writes: nothing may follow it. Only a frame's first byte
  // says so; the rest of a frame is anything.
  if (first_byte && at_frame_boundary() && (*first_byte & 0x0F) == 0x8) open_ = false;
  return true;
}

void WriteGate::beast_wrote(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (payload_left_ > 0) {
      const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
      payload_left_ -= skip;
      bytes = bytes.subspan(skip);
      continue;
    }
    head_[head_got_++] = bytes.front();
    bytes = bytes.subspan(1);
    // A client frame's head (mask key included) reads as a server frame's does.
    const auto head = read_frame_head({head_.data(), head_got_});
    if (head && head_got_ == head->head_size) {
      payload_left_ = head->payload_size;
      head_got_ = 0;
    }
  }
}

void WriteGate::beast_write_done() {
  std::lock_guard lock(mutex_);
  beast_writing_ = !at_frame_boundary();
}

}  // namespace tessel::hub
