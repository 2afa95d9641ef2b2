/*
 * Builds the frames the simulated hub sends. generated_frame derives one frame from a sequence
 * number and the options alone; GeneratedFrames paces those numbers at a fixed rate from a start
 * time, and ReplayedFrames walks a candump log keeping its relative timing. Each source keeps only
 * a next index: next_due computes a due time from it without consuming anything, and take returns
 * the frame and advances, so next_due must be checked for nullopt before take.
 */
#include "traffic.hpp"

#include "bridge/can_frame.hpp"

namespace tessel::hub_sim {

DumpFrame generated_frame(const Options& options, std::uint64_t sequence) {
  DumpFrame frame;
  frame.extended = !options.standard_ids;
  if (frame.extended) {
    // Channels rotate with the number: with channels {0, 3}, frame 5 uses channels[1], channel 3.
    const std::uint8_t channel = options.channels[sequence % options.channels.size()];
    frame.id = bridge::CanId::on_channel(channel, static_cast<std::uint32_t>(sequence)).bits();
  } else {
    frame.id = static_cast<std::uint32_t>(sequence & 0x7FF);
  }
  frame.fd = options.fd;
  frame.brs = options.brs;
  frame.data.resize(options.length);
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    // For sequence 0x0102 and length 10 the payload is 02 01 00 00 00 00 00 00 08 09: eight
    // little-endian bytes of the number, then each byte's own index.
    frame.data[i] = i < 8 ? static_cast<std::uint8_t>(sequence >> (8 * i)) : static_cast<std::uint8_t>(i);
  }
  return frame;
}

GeneratedFrames::GeneratedFrames(const Options& options, Clock::time_point start) : options_(options), start_(start) {}

std::optional<Clock::time_point> GeneratedFrames::next_due() const {
  if (options_.count && next_ >= *options_.count) return std::nullopt;
  // A rate of zero or below makes every frame due at start, so the writer sends as fast as it can.
  if (options_.rate <= 0) return start_;
  // For example, at rate 100 frame 250 is due 2.5 s after start.
  auto offset = std::chrono::duration<double>(static_cast<double>(next_) / options_.rate);
  return start_ + std::chrono::duration_cast<Clock::duration>(offset);
}

DumpFrame GeneratedFrames::take() { return generated_frame(options_, next_++); }

ReplayedFrames::ReplayedFrames(const std::vector<LogEntry>& entries, bool fast, Clock::time_point start)
    : entries_(entries), fast_(fast), start_(start) {}

std::optional<Clock::time_point> ReplayedFrames::next_due() const {
  if (next_ >= entries_.size()) return std::nullopt;
  if (fast_) return start_;
  // A log whose clock steps backwards sends the earlier-stamped frame at once.
  auto offset = entries_[next_].time - entries_.front().time;
  return start_ + std::max(offset, std::chrono::microseconds(0));
}

DumpFrame ReplayedFrames::take() { return entries_[next_++].frame; }

}  // namespace tessel::hub_sim
