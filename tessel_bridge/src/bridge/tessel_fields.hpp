// What a TesselFrame's fields hold, for every adapter: ROS 1 and ROS 2 generate
// their own types from one message definition, with the same field names, and fill
// them here from the core's frame (and read them back) by the same rules. Only the
// time type differs between middlewares: each splits the wall clock with
// wall_stamp over its own range.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

#include "bridge/can_frame.hpp"

namespace tessel::bridge {

/// `hardware_time_stamp_ms`: the hub's microseconds times 1000, modulo 2^32.
/// Neither milliseconds nor a usable time (it wraps about every 4.3 s), but what
/// existing subscribers expect.
constexpr std::uint32_t hardware_time_stamp(std::uint64_t hub_time_us) {
  return static_cast<std::uint32_t>(hub_time_us * 1000u);
}

/// Fills every field of a TesselFrame-shaped `out` but `time`: id_c..id_f the
/// identifier's bytes high to low, `len` and `data` as they are, the hub's stamp
/// by hardware_time_stamp. Never fails.
template <class Message>
void fill_tessel_fields(const CanFrame& frame, Message& out) {
  static_assert(sizeof(out.data) == sizeof(frame.data), "a TesselFrame carries 8 data bytes");
  out.id_c = frame.id.byte(3);
  out.id_t = frame.id.byte(2);
  out.id_n = frame.id.byte(1);
  out.id_f = frame.id.byte(0);
  out.len = frame.len;
  std::copy(frame.data.begin(), frame.data.end(), std::begin(out.data));
  out.hardware_time_stamp_ms = hardware_time_stamp(frame.hub_time_us);
}

/// An extended frame with the message's identifier bytes, `len` and `data`; its
/// stamps are not carried. `len` may claim more than 8 bytes, which the sending
/// side refuses.
template <class Message>
CanFrame from_tessel_fields(const Message& message) {
  static_assert(sizeof(message.data) == sizeof(CanFrame::data), "a TesselFrame carries 8 data bytes");
  CanFrame out;
  out.id = CanId::from_bytes(message.id_c, message.id_t, message.id_n, message.id_f);
  out.extended = true;
  out.len = message.len;
  std::copy(std::begin(message.data), std::end(message.data), out.data.begin());
  return out;
}

/// An instant as whole seconds since the epoch and the nanoseconds within.
struct WallStamp {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  friend bool operator==(const WallStamp&, const WallStamp&) = default;
};

/// `instant` split for a time type that holds 0 .. `max_seconds` seconds: an
/// instant before the epoch is clamped to zero, one beyond the range to its last
/// nanosecond (a correctly set clock never gets there, and a frame is worth more
/// than its time stamp).
constexpr WallStamp wall_stamp(std::chrono::system_clock::time_point instant, std::int64_t max_seconds) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  const std::int64_t since_epoch = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
  if (since_epoch < 0) return {};
  const std::int64_t seconds = since_epoch / 1'000'000'000;
  if (seconds > max_seconds) return {max_seconds, 999'999'999u};
  return {seconds, static_cast<std::uint32_t>(since_epoch % 1'000'000'000)};
}

}  // namespace tessel::bridge
