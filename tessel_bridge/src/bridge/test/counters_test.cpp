#include "bridge/counters.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bridge/test/snapshots.hpp"

namespace tessel::bridge {
namespace {

// The rows mix the writers' groups: each count must come out in its own row
// whatever its place in its group.
TEST(TakeSnapshot, EachWritersCountsLandInTheirRows) {
  HubItemCounts items;
  SendCounts sends;
  items.published[0].add(30);
  items.published[13].add(31);
  sends.add("sent", 1);
  items.add("standard_id", 2);
  items.add("unrouted_channel", 3);
  items.add("invalid_channel", 4);
  items.add("cut_fd", 13);
  items.add("undecodable", 5);
  items.add("empty", 6);
  items.add("text", 7);
  sends.add("refused_len", 8);
  sends.add("dropped_link_down", 14);
  items.add("loss_w2c", 10);
  items.add("loss_c2w", 11);
  items.add("loss_err", 12);
  items.add("loss_err", 0x100000000);  // an indication's counts are 32-bit, their sums not

  const CounterSnapshot snapshot = take_snapshot(items, sends, 9);
  EXPECT_EQ(testing::as_numbers(snapshot),
            (std::vector<std::uint64_t>{30, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,  0,  0,  31,
                                        1,  2, 3, 4, 13, 5, 6, 7, 8, 9, 14, 10, 11, 0x10000000C}));
  EXPECT_EQ(snapshot["dropped_queue_full"], 9u);
  EXPECT_EQ(snapshot["loss_err"], 0x10000000Cu);
}

}  // namespace
}  // namespace tessel::bridge
