// Shared by the load hub and the ROS peers of the end-to-end benchmark: the clock
// every stamp is taken from, the pacing of offered load, the frame stamp layout
// and the latency summary. Header-only so each tool is one source file.
#pragma once

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tessel::bench {

/// CLOCK_MONOTONIC in nanoseconds: one clock for every process on the machine,
/// so a stamp taken by the sender can be compared with the receiver's clock.
inline std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

/// A frame's eight data bytes carry its send time (little-endian nanoseconds);
/// the low 24 bits of its identifier carry its sequence number.
inline void put_stamp(std::uint8_t* data, std::int64_t ns) {
  for (int i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ns) >> (8 * i));
}
inline std::int64_t get_stamp(const std::uint8_t* data) {
  std::uint64_t ns = 0;
  for (int i = 0; i < 8; ++i) ns |= std::uint64_t{data[i]} << (8 * i);
  return static_cast<std::int64_t>(ns);
}

/// Offers `count` frames at `rate` frames/s (0: as fast as the receiver takes
/// them), frame n due at start + n / rate. Sleeps until the next frame is due
/// instead of spinning: the machine's cores are shared with the node under test.
/// `send(first, n)` sends frames first .. first+n-1 and is given every frame
/// that is due, at most `max_batch` at a time, so a late sender catches up.
class Pacer {
 public:
  Pacer(double rate, std::uint64_t count, std::uint64_t max_batch) : rate_(rate), count_(count), max_batch_(max_batch) {
    prctl(PR_SET_TIMERSLACK, 1UL);  // wake when due, not up to 50 us later
  }

  template <class Send>
  void run(Send&& send) {
    start_ = monotonic_ns();
    std::uint64_t sent = 0;
    while (sent < count_) {
      std::uint64_t due = count_;
      if (rate_ > 0) {
        const double elapsed_s = static_cast<double>(monotonic_ns() - start_) * 1e-9;
        due = std::min<std::uint64_t>(count_, static_cast<std::uint64_t>(elapsed_s * rate_) + 1);
      }
      if (due > sent) {
        const std::uint64_t n = std::min(due - sent, max_batch_);
        send(sent, n);
        sent += n;
        continue;
      }
      const auto wake = start_ + static_cast<std::int64_t>(static_cast<double>(sent) / rate_ * 1e9);
      timespec at{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
    end_ = monotonic_ns();
  }

  std::int64_t start_ns() const { return start_; }
  double elapsed_s() const { return static_cast<double>(end_ - start_) * 1e-9; }

 private:
  double rate_;
  std::uint64_t count_;
  std::uint64_t max_batch_;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
};

/// Latencies in nanoseconds, summarised as one "key=value" line fragment.
inline std::string summarise(std::vector<std::int64_t>& latencies_ns) {
  char text[160];
  if (latencies_ns.empty()) {
    std::snprintf(text, sizeof text, "count=0 p50_us=nan p99_us=nan max_us=nan");
    return text;
  }
  auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(latencies_ns.size() - 1));
    std::nth_element(latencies_ns.begin(), latencies_ns.begin() + static_cast<std::ptrdiff_t>(index),
                     latencies_ns.end());
    return static_cast<double>(latencies_ns[index]) / 1000.0;
  };
  const double p50 = at(0.50);
  const double p99 = at(0.99);
  const double max = static_cast<double>(*std::max_element(latencies_ns.begin(), latencies_ns.end())) / 1000.0;
  std::snprintf(text, sizeof text, "count=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f", latencies_ns.size(), p50, p99, max);
  return text;
}

}  // namespace tessel::bench
