// Any bytes as a TesselFrame from the send topic, the way roscpp hands them to
// the subscription: deserialisation either fills the frame from exactly its 25
// bytes or reports an overrun, never reading past the input. A frame that
// deserialises then takes the sending path: a len above 8 is refused, anything
// else becomes an extended hub frame with the first len bytes, and its wire
// encoding decodes back to the same frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <ros/serialization.h>

#include "bridge/convert.hpp"
#include "hub/schema.hpp"
#include "ros1/frame.hpp"

namespace {

namespace ser = ros::serialization;
using tessel::ros1::TesselFrame;

void check(bool invariant) {
  if (!invariant) std::abort();
}

void check_sending_path(const TesselFrame& frame) {
  auto converted = tessel::bridge::to_hub(tessel::ros1::from_tessel_frame(frame));
  const std::uint32_t id = tessel::bridge::CanId::from_bytes(frame.id_c, frame.id_t, frame.id_n, frame.id_f).bits();
  if (!converted) {
    check(frame.len > 8);
    check(converted.error().id == id && converted.error().len == frame.len);
    return;
  }
  check(frame.len <= 8);
  const auto& hub_frame = converted.value();
  check(hub_frame.id == id && hub_frame.ext_id && !hub_frame.can_fd && !hub_frame.receive_time);
  check(hub_frame.data == std::vector<std::uint8_t>(frame.data.begin(), frame.data.begin() + frame.len));

  const tessel::hub::CanBridgeMessage message{hub_frame};
  auto decoded = tessel::hub::decode_bridge_message(tessel::hub::encode_bridge_message(message));
  check(decoded.ok() && decoded.value() == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap copy of exactly `size` bytes, so that any read past it is caught; made
  // with new[] as roscpp's connection buffers are, which is never null even when empty.
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
  std::copy_n(data, size, buffer.get());
  const std::span<const std::uint8_t> bytes(buffer.get(), size);
  TesselFrame frame;
  ser::IStream stream(buffer.get(), static_cast<std::uint32_t>(size));
  try {
    ser::deserialize(stream, frame);
  } catch (const ser::StreamOverrunException&) {
    check(size < ser::serializationLength(frame));
    return 0;
  }
  const std::uint32_t length = ser::serializationLength(frame);
  check(length == 25 && size >= length);
  check(stream.getData() == buffer.get() + length);

  // Serialising gives back the bytes it was read from.
  std::vector<std::uint8_t> again(length);
  ser::OStream out(again.data(), length);
  ser::serialize(out, frame);
  check(std::equal(again.begin(), again.end(), bytes.begin()));

  check_sending_path(frame);
  return 0;
}
