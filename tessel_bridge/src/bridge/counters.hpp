// What happened to every frame and hub message since the node started.
//
// kCounters is the one list of the counters: each row names a counter, says
// which thread writes it, and how the frames status of /diagnostics shows it (its
// key, in the rows' order, and whether its growth warns, in what words). The
// writers' groups, the snapshot and the statuses follow from the rows, so a new
// counter is one row here and one add() where it happens.
//
// Counting costs no lock and no allocation. Each group has one writing thread and
// is read by the diagnostics timer. Its writer does a relaxed load and store, a
// plain load, add and store with no locked instruction, and the reader sees no
// data race. A counter's name is looked up at compile time: `counts.add("sent")`
// adds to a fixed place, and a name that has no row, or whose row another thread
// writes, does not compile. The send queue's counter is the exception: any of the
// middleware's threads may drop a frame, so the queue counts with an atomic add.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/can_frame.hpp"

namespace tessel::bridge {

/// The thread that writes a counter. Each writer has a group of its own, so two
/// threads never write one counter.
enum class Writer : std::uint8_t {
  BridgeLoop,   ///< the per-item rules, on the bridge loop's thread: HubItemCounts
  SendingTask,  ///< the sending task: SendCounts
  /// The middleware's callbacks, through the send queue (send_queue.hpp), which
  /// keeps the count; FrameSource::dropped() reports it.
  SendQueue,
};

struct CounterRow {
  std::string_view name;  ///< what the code calls it
  Writer writer;
  std::string_view key;  ///< its key in the frames status
  /// A period in which it grew warns, naming the warning counter that grew most
  /// as "1 <one>" or "12 <many>". Without these words it never warns.
  std::string_view one = {};
  std::string_view many = {};

  constexpr bool warns() const { return !one.empty(); }
};

/// Every counter but the published ones per topic (which the channel table
/// names), in the order of the frames status, where they follow those.
inline constexpr CounterRow kCounters[] = {
    {"sent", Writer::SendingTask, "Sent to hub"},
    // Frames that the routing rule leaves unpublished: a bus that carries them
    // all the time is healthy.
    {"standard_id", Writer::BridgeLoop, "Not published: standard identifier"},
    {"unrouted_channel", Writer::BridgeLoop, "Not published: channel 14-31"},
    // id_c 32 and above
    {"invalid_channel", Writer::BridgeLoop, "Not published: invalid channel", "frame not published: invalid channel",
     "frames not published: invalid channel"},
    // A CAN FD payload over 8 bytes: the message holds only its first 8. Once per
    // frame, however many topics carry it.
    {"cut_fd", Writer::BridgeLoop, "Published cut to 8 bytes: CAN FD", "frame published cut to 8 bytes: CAN FD",
     "frames published cut to 8 bytes: CAN FD"},
    {"undecodable", Writer::BridgeLoop, "Undecodable hub messages", "undecodable hub message",
     "undecodable hub messages"},
    {"empty", Writer::BridgeLoop, "Empty hub messages", "empty hub message", "empty hub messages"},
    {"text", Writer::BridgeLoop, "Text hub messages", "text hub message", "text hub messages"},
    {"refused_len", Writer::SendingTask, "Send refused: len above 8", "send frame refused: len above 8",
     "send frames refused: len above 8"},
    {"dropped_queue_full", Writer::SendQueue, "Send dropped: queue full", "send frame dropped: queue full",
     "send frames dropped: queue full"},
    // While the node reconnects to its hub, frames for it have nowhere to go.
    {"dropped_link_down", Writer::SendingTask, "Send dropped: link down", "send frame dropped: link down",
     "send frames dropped: link down"},
    // The sums of the hub's loss indications.
    {"loss_w2c", Writer::BridgeLoop, "Hub loss w2c", "frame lost by the hub (w2c)", "frames lost by the hub (w2c)"},
    {"loss_c2w", Writer::BridgeLoop, "Hub loss c2w", "frame lost by the hub (c2w)", "frames lost by the hub (c2w)"},
    {"loss_err", Writer::BridgeLoop, "Hub loss err", "hub error (err)", "hub errors (err)"},
};
inline constexpr std::size_t kCounterCount = std::size(kCounters);

namespace counter_rows {

// Never defined, and not constexpr: a look-up that reaches one fails to compile,
// and the compiler's message names it.
void no_counter_has_this_name();
void another_thread_writes_this_counter();

consteval std::size_t row_of(std::string_view name) {
  for (std::size_t row = 0; row < kCounterCount; ++row) {
    if (kCounters[row].name == name) return row;
  }
  no_counter_has_this_name();
  return kCounterCount;
}

/// How many of the rows before `end` `writer` writes: with `end` a row of its
/// own, that row's place in its writer's group.
constexpr std::size_t written_by(Writer writer, std::size_t end = kCounterCount) {
  std::size_t count = 0;
  for (std::size_t row = 0; row < end; ++row) count += kCounters[row].writer == writer ? 1 : 0;
  return count;
}

/// Each name and each key once, and a warning's words for one and for many.
consteval bool rows_are_sound() {
  for (std::size_t row = 0; row < kCounterCount; ++row) {
    if (kCounters[row].one.empty() != kCounters[row].many.empty()) return false;
    for (std::size_t other = 0; other < row; ++other) {
      if (kCounters[other].name == kCounters[row].name || kCounters[other].key == kCounters[row].key) return false;
    }
  }
  return true;
}
static_assert(rows_are_sound());

}  // namespace counter_rows

/// Any counter, by its name in kCounters; read a snapshot with it.
class CounterName {
 public:
  consteval CounterName(const char* name) : row_(counter_rows::row_of(name)) {}
  constexpr std::size_t row() const { return row_; }

 private:
  std::size_t row_;
};

/// A counter that `W` writes, by its name in kCounters, and its place in the group.
template <Writer W>
class CounterOf {
 public:
  consteval CounterOf(const char* name) : slot_(slot_of(counter_rows::row_of(name))) {}
  constexpr std::size_t slot() const { return slot_; }

 private:
  static consteval std::size_t slot_of(std::size_t row) {
    if (kCounters[row].writer != W) counter_rows::another_thread_writes_this_counter();
    return counter_rows::written_by(W, row);
  }
  std::size_t slot_;
};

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

/// The counters that `W` writes, in the rows' order.
template <Writer W>
class CounterGroup {
 public:
  void add(CounterOf<W> counter, std::uint64_t n = 1) noexcept { tallies_[counter.slot()].add(n); }
  /// The counter in `slot`, the place in the group that CounterOf gives.
  std::uint64_t read_slot(std::size_t slot) const noexcept { return tallies_[slot].read(); }

 private:
  std::array<Tally, counter_rows::written_by(W)> tallies_;
};

/// Frames published, per receive topic; [0] is tsl_all.
struct PublishedCounts {
  std::array<Tally, kChannelCount> published;
};

/// Kept by the per-item rules, on the bridge loop's thread. The published counts,
/// written with every frame, come first: the counts of the next group (SendCounts
/// follows in LinkParts) are then more than a cache line away from them.
struct HubItemCounts : PublishedCounts, CounterGroup<Writer::BridgeLoop> {};

/// Kept by the sending task.
struct SendCounts : CounterGroup<Writer::SendingTask> {};

/// Every counter, each read once.
struct CounterSnapshot {
  std::array<std::uint64_t, kChannelCount> published{};
  std::array<std::uint64_t, kCounterCount> values{};  ///< in kCounters' order

  std::uint64_t& operator[](CounterName name) { return values[name.row()]; }
  std::uint64_t operator[](CounterName name) const { return values[name.row()]; }
  bool operator==(const CounterSnapshot&) const = default;
};

/// `dropped_queue_full` is the send queue's count (FrameSource::dropped()).
CounterSnapshot take_snapshot(const HubItemCounts& items, const SendCounts& sends, std::uint64_t dropped_queue_full);

}  // namespace tessel::bridge
