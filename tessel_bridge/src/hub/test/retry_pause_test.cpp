/*
 * Checks RetryPause: quick failures wait 50 ms, doubling each time up to a cap of one second,
 * while an attempt that ran for its whole limit or longer is followed at once.
 */
#include "hub/retry_pause.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tessel::hub {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryPause, QuickFailuresWaitLongerEachTimeButNeverOverASecond) {
  RetryPause pause;
  const milliseconds expected[] = {milliseconds(50),  milliseconds(100),  milliseconds(200), milliseconds(400),
                                   milliseconds(800), milliseconds(1000), milliseconds(1000)};
  for (const auto want : expected) EXPECT_EQ(pause.after_failure(milliseconds(1), seconds(3)), want);
}

TEST(RetryPause, AnAttemptThatUsedItsWholeLimitIsFollowedAtOnce) {
  RetryPause pause;
  EXPECT_EQ(pause.after_failure(seconds(3), seconds(3)), milliseconds(0));
  // ...and does not use up a step of the quick failures' pauses.
  EXPECT_EQ(pause.after_failure(milliseconds(2), seconds(3)), milliseconds(50));
  // Four seconds against a three-second limit also counts as using the whole limit, and again
  // leaves the doubling where it was.
  EXPECT_EQ(pause.after_failure(seconds(4), seconds(3)), milliseconds(0));
  EXPECT_EQ(pause.after_failure(milliseconds(2), seconds(3)), milliseconds(100));
}

}  // namespace
}  // namespace tessel::hub
