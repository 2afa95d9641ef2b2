#include "bridge/counters.hpp"

namespace tessel::bridge {

CounterSnapshot take_snapshot(const HubItemCounts& items, const SendCounts& sends, std::uint64_t dropped_queue_full) {
  CounterSnapshot snapshot;
  for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
    snapshot.published[channel] = items.published[channel].read();
  }
  snapshot.sent = sends.sent.read();
  snapshot.standard_id = items.standard_id.read();
  snapshot.unrouted_channel = items.unrouted_channel.read();
  snapshot.invalid_channel = items.invalid_channel.read();
  snapshot.undecodable = items.undecodable.read();
  snapshot.empty = items.empty.read();
  snapshot.text = items.text.read();
  snapshot.refused_len = sends.refused_len.read();
  snapshot.dropped_queue_full = dropped_queue_full;
  snapshot.loss_w2c = items.loss_w2c.read();
  snapshot.loss_c2w = items.loss_c2w.read();
  snapshot.loss_err = items.loss_err.read();
  return snapshot;
}

}  // namespace tessel::bridge
