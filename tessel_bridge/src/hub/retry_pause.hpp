// How long to wait before the next WebSocket attempt. A hub that refuses at once
// would otherwise be asked thousands of times a second, each failure an ERROR line
// on the console and on /rosout. The pause starts short, so a hub that is just
// coming up is found quickly, doubles with each quick failure, and never exceeds a
// second, so the node connects within about a second of the hub being ready. An
// attempt that used up its whole time limit has waited long enough already.
#pragma once

#include <chrono>

namespace tessel::hub {

class RetryPause {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kFirst{50};
  static constexpr Duration kLongest{1000};

  /// The pause after a failed attempt that took `attempt` of its `limit`.
  Duration after_failure(std::chrono::steady_clock::duration attempt, std::chrono::steady_clock::duration limit) {
    if (attempt >= limit) return Duration::zero();
    const Duration pause = next_;
    next_ = next_ * 2 > kLongest ? kLongest : next_ * 2;
    return pause;
  }

 private:
  Duration next_ = kFirst;
};

}  // namespace tessel::hub
