// Scheduled frames for one client: generated ones at a rate, or a candump log replayed.
// The writer asks each source when its next frame is due and takes it when the time comes,
// so a source never queues frames ahead of the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "candump/candump.hpp"
#include "options.hpp"

namespace tessel::hub_sim {

using candump::DumpFrame;
using candump::LogEntry;
using Clock = std::chrono::steady_clock;

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  /// When the next frame is due; nullopt once every frame was taken.
  virtual std::optional<Clock::time_point> next_due() const = 0;
  virtual DumpFrame take() = 0;
  /// What to tell the user when the source is used up, e.g. "sent 100 generated frames".
  virtual std::string what() const = 0;
  virtual std::uint64_t taken() const = 0;
};

/// Frames numbered from 0: id from the channel list (or 11 bits of the number for
/// standard ids), payload starting with the number in little-endian order. Due at
/// start + n / rate, so a late writer catches up instead of drifting.
class GeneratedFrames final : public FrameSource {
 public:
  GeneratedFrames(const Options& options, Clock::time_point start);
  std::optional<Clock::time_point> next_due() const override;
  DumpFrame take() override;
  std::string what() const override { return "generated"; }
  std::uint64_t taken() const override { return next_; }

 private:
  const Options& options_;
  Clock::time_point start_;
  std::uint64_t next_ = 0;
};

/// A candump log's frames, each due at its offset from the log's first frame
/// (or all at once when `fast`).
class ReplayedFrames final : public FrameSource {
 public:
  ReplayedFrames(const std::vector<LogEntry>& entries, bool fast, Clock::time_point start);
  std::optional<Clock::time_point> next_due() const override;
  DumpFrame take() override;
  std::string what() const override { return "replayed"; }
  std::uint64_t taken() const override { return next_; }

 private:
  const std::vector<LogEntry>& entries_;
  bool fast_;
  Clock::time_point start_;
  std::size_t next_ = 0;
};

/// The generated frame number `sequence`.
DumpFrame generated_frame(const Options& options, std::uint64_t sequence);

}  // namespace tessel::hub_sim
