/*
 * Reads every counter once into a plain snapshot for the diagnostics timer.
 */
#include "bridge/counters.hpp"

namespace tessel::bridge {

CounterSnapshot take_snapshot(const HubItemCounts& items, const SendCounts& sends, std::uint64_t dropped_queue_full) {
  // The SendQueue writer has exactly one row, so the single value passed in fills that one row.
  static_assert(counter_rows::written_by(Writer::SendQueue) == 1,
                "FrameSource::dropped() reports the send queue's one counter");
  CounterSnapshot snapshot;
  for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
    snapshot.published[channel] = items.published[channel].read();
  }
  for (std::size_t row = 0; row < kCounterCount; ++row) {
    const Writer writer = kCounters[row].writer;
    // A row's slot is the count of earlier rows with the same writer. For example, "refused_len"
    // (row 8) follows only "sent" among SendingTask rows, so it is slot 1. The loads are separate
    // relaxed reads, not one atomic instant.
    const std::size_t slot = counter_rows::written_by(writer, row);
    switch (writer) {
      case Writer::BridgeLoop:
        snapshot.values[row] = items.read_slot(slot);
        break;
      case Writer::SendingTask:
        snapshot.values[row] = sends.read_slot(slot);
        break;
      case Writer::SendQueue:
        snapshot.values[row] = dropped_queue_full;
        break;
    }
  }
  return snapshot;
}

}  // namespace tessel::bridge
