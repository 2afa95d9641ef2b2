// What happened to every frame and hub message since the node started.
//
// Counting costs no lock and no allocation. Each Tally has one writing thread
// (the bridge loop, or the sending task) and is read by the diagnostics timer.
// Its writer does a relaxed load and store, a plain load, add and store with no
// locked instruction, and the reader sees no data race. Frames the send queue
// drops are counted by the send queue (send_queue.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "bridge/can_frame.hpp"

namespace tessel::bridge {

/// A counter with a single writing thread; any thread may read it.
class Tally {
 public:
  void add(std::uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t read() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

/// Kept by the per-item rules, on the bridge loop's thread.
struct HubItemCounts {
  std::array<Tally, kChannelCount> published;  ///< per receive topic; [0] is tsl_all
  Tally standard_id;                           ///< frames without an extended identifier
  Tally unrouted_channel;                      ///< id_c 14..31: no topic
  Tally invalid_channel;                       ///< id_c 32 and above
  Tally undecodable;
  Tally empty;
  Tally text;
  Tally loss_w2c;  ///< the sums of the hub's loss indications
  Tally loss_c2w;
  Tally loss_err;
};

/// Kept by the sending task.
struct SendCounts {
  Tally sent;
  Tally refused_len;  ///< `len` above 8
};

/// Every counter, each read once, in the order of the frames status.
struct CounterSnapshot {
  std::array<std::uint64_t, kChannelCount> published{};
  std::uint64_t sent = 0;
  std::uint64_t standard_id = 0;
  std::uint64_t unrouted_channel = 0;
  std::uint64_t invalid_channel = 0;
  std::uint64_t undecodable = 0;
  std::uint64_t empty = 0;
  std::uint64_t text = 0;
  std::uint64_t refused_len = 0;
  std::uint64_t dropped_queue_full = 0;
  std::uint64_t loss_w2c = 0;
  std::uint64_t loss_c2w = 0;
  std::uint64_t loss_err = 0;
  bool operator==(const CounterSnapshot&) const = default;
};

CounterSnapshot take_snapshot(const HubItemCounts& items, const SendCounts& sends, std::uint64_t dropped_queue_full);

}  // namespace tessel::bridge
