// A Logger for tests that keeps every line with the time it arrived. Header-only,
// so that the fuzz targets, built apart from CMake, can take it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.hpp"

namespace tessel::testing {

/// Lines logged through it, with the time each arrived; safe from any thread.
class RecordingLogger final : public Logger {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    LogLevel level;
    std::string text;
    Clock::time_point at;
  };

  void log(LogLevel level, std::string_view text, const char*, std::uint32_t) override {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(Line{level, std::string(text), Clock::now()});
    }
    changed_.notify_all();
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  /// The lines as level and text, for comparing with expected ones.
  std::vector<std::pair<LogLevel, std::string>> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<LogLevel, std::string>> texts;
    for (const auto& line : lines_) texts.emplace_back(line.level, line.text);
    return texts;
  }

  /// Waits until at least `count` lines are there or the deadline passes; gives what is there.
  std::vector<Line> wait_for(std::size_t count, Clock::duration limit) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
};

}  // namespace tessel::testing
