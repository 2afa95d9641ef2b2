/*
 * Checks build_statuses, which turns a link description, two counter snapshots and the time
 * between them into two statuses, the hub link's and the frames'. The tests pin the exact keys and
 * their order. Counts shown are totals since start, while a WARN comes only from growth within the
 * period. They also fix how rates follow from the published counts and how the warning message is
 * chosen.
 */
#include "bridge/accounting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge/test/snapshots.hpp"

namespace tessel::bridge {
namespace {

using namespace std::chrono_literals;
using testing::snapshot;
using DiagnosticLevel = StatusLevel;
using DiagnosticReport = StatusReport;
using Values = std::vector<std::pair<std::string, std::string>>;

// A link with every info field set, including a firmware version holding a control character,
// which the first test expects shown escaped.
LinkDescription hub_link() {
  return {"/tessel_bridge", "user:***@hub.local:8080",
          hub::Info{.can_fd_capable = true,
                    .extended_id_capable = false,
                    .supported_baud_rates = {125000, 250000, 500000, 1000000},
                    .device_type = 7,
                    .firmware_version = "2.1\x1b[0m",
                    .bridge_pb_version = 3}};
}

// Gives the value stored under `key`; a missing key fails the test and gives an empty string, so
// later expectations still run.
std::string value_of(const DiagnosticReport& status, const std::string& key) {
  for (const auto& [k, v] : status.values) {
    if (k == key) return v;
  }
  ADD_FAILURE() << "no key " << key;
  return {};
}

TEST(BuildStatuses, CleanPeriodShowsTheHubAndEveryCounterSinceStart) {
  // Rates come from growth over the 2 s period. tsl_all grows 10 to 35 and tsl_power 6 to 31, so
  // all 25 hub frames were on a routed channel and none on channel 0, giving 25 / 2 = 12.5
  // frames/s from the hub. sent grows 1 to 4, giving 3 / 2 = 1.5 frames/s to it.
  const CounterSnapshot before = snapshot({10, 4, 0, 0, 0, 0, 6}, {{"sent", 1}});
  const CounterSnapshot now = snapshot({35, 4, 0, 0, 0, 0, 31}, {{"sent", 4}, {"standard_id", 2}, {"loss_err", 9}});
  // Troubles counted before this period do not make it WARN: the same counts in `before`.
  CounterSnapshot before_with_old_trouble = before;
  before_with_old_trouble["standard_id"] = 2;
  before_with_old_trouble["loss_err"] = 9;
  const auto statuses = build_statuses(hub_link(), before_with_old_trouble, now, 2s);
  ASSERT_EQ(statuses.size(), 2u);

  const DiagnosticReport& link = statuses[0];
  EXPECT_EQ(link.name, "/tessel_bridge: hub link");
  EXPECT_EQ(link.hardware_id, "user:***@hub.local:8080");
  EXPECT_EQ(link.level, DiagnosticLevel::Ok);
  EXPECT_EQ(link.message, "link open");
  EXPECT_EQ(link.values, (Values{{"Hub address", "user:***@hub.local:8080"},
                                 {"Device type", "7"},
                                 {"Firmware version", "2.1\\u{1b}[0m"},
                                 {"CAN FD", "yes"},
                                 {"Extended identifiers", "no"},
                                 {"Bit rates", "125000, 250000, 500000, 1000000"},
                                 {"Schema version", "3"},
                                 {"Frames/s from hub", "12.5"},
                                 {"Frames/s to hub", "1.5"},
                                 {"Link state", "open"}}));

  const DiagnosticReport& frames = statuses[1];
  EXPECT_EQ(frames.name, "/tessel_bridge: frames");
  EXPECT_EQ(frames.hardware_id, "user:***@hub.local:8080");
  EXPECT_EQ(frames.level, DiagnosticLevel::Ok);
  EXPECT_EQ(frames.message, "all frames accounted");
  // Values are totals since start, so "Hub loss err" reads 9 and "Not published: standard
  // identifier" reads 2 even though neither grew and both statuses stay OK.
  EXPECT_EQ(frames.values, (Values{{"Published on tsl_all", "35"},
                                   {"Published on tsl_vehicle", "4"},
                                   {"Published on tsl_arm", "0"},
                                   {"Published on tsl_carrier", "0"},
                                   {"Published on tsl_light", "0"},
                                   {"Published on tsl_driver", "0"},
                                   {"Published on tsl_power", "31"},
                                   {"Published on tsl_comm", "0"},
                                   {"Published on tsl_sensor_distance", "0"},
                                   {"Published on tsl_sensor_line", "0"},
                                   {"Published on tsl_switch", "0"},
                                   {"Published on tsl_sensor_imu", "0"},
                                   {"Published on tsl_sensor_gps", "0"},
                                   {"Published on tsl_sandbox", "0"},
                                   {"Sent to hub", "4"},
                                   {"Not published: standard identifier", "2"},
                                   {"Not published: channel 14-31", "0"},
                                   {"Not published: invalid channel", "0"},
                                   {"Published cut to 8 bytes: CAN FD", "0"},
                                   {"Undecodable hub messages", "0"},
                                   {"Empty hub messages", "0"},
                                   {"Text hub messages", "0"},
                                   {"Send refused: len above 8", "0"},
                                   {"Send dropped: queue full", "0"},
                                   {"Send dropped: link down", "0"},
                                   {"Hub loss w2c", "0"},
                                   {"Hub loss c2w", "0"},
                                   {"Hub loss err", "9"}}));
}

TEST(BuildStatuses, InfoFieldsTheHubLeftOut) {
  // An Info with no field set: numbers show as 0, flags as no, lists and strings as empty, and
  // empty snapshots give rates of 0.0 with one decimal.
  LinkDescription link{"/ns/bridge2", "hub", hub::Info{}};
  const auto statuses = build_statuses(link, {}, {}, 1s);
  EXPECT_EQ(statuses[0].name, "/ns/bridge2: hub link");
  for (const auto& [key, value] : {std::pair{"Device type", "0"},
                                   {"Firmware version", ""},
                                   {"CAN FD", "no"},
                                   {"Extended identifiers", "no"},
                                   {"Bit rates", ""},
                                   {"Schema version", "0"},
                                   {"Frames/s from hub", "0.0"},
                                   {"Frames/s to hub", "0.0"}}) {
    EXPECT_EQ(value_of(statuses[0], key), value) << key;
  }
}

TEST(BuildStatuses, ALinkThatIsNotOpenWarnsWithItsState) {
  struct Case {
    LinkState state;
    StatusLevel level;
    std::string message;
    std::string shown;
  };
  // Only Open is OK; Connecting and Reconnecting warn, each with its own message and shown name.
  for (const Case& c : {Case{LinkState::Open, StatusLevel::Ok, "link open", "open"},
                        Case{LinkState::Connecting, StatusLevel::Warn, "connecting to the hub", "connecting"},
                        Case{LinkState::Reconnecting, StatusLevel::Warn, "link lost: reconnecting", "reconnecting"}}) {
    LinkDescription link = hub_link();
    link.state = c.state;
    const auto statuses = build_statuses(link, {}, {}, 1s);
    EXPECT_EQ(statuses[0].level, c.level) << c.shown;
    EXPECT_EQ(statuses[0].message, c.message);
    EXPECT_EQ(value_of(statuses[0], "Link state"), c.shown);
  }
}

TEST(BuildStatuses, BitRatesShowAtMostThirtyTwoThenAnEllipsis) {
  // Builds a link listing `count` rates 1000, 2000, ... and gives its "Bit rates" value.
  auto rates_shown = [](std::size_t count) {
    LinkDescription link = hub_link();
    link.info.supported_baud_rates.clear();
    for (std::uint32_t i = 1; i <= count; ++i) link.info.supported_baud_rates.push_back(i * 1000);
    return value_of(build_statuses(link, {}, {}, 1s)[0], "Bit rates");
  };
  std::string thirty_two;
  for (int i = 1; i <= 32; ++i) thirty_two += (i > 1 ? ", " : "") + std::to_string(i * 1000);
  EXPECT_EQ(rates_shown(32), thirty_two);
  // One rate past 32 adds the ellipsis after a separator; the thirty-third rate itself is not
  // shown.
  EXPECT_EQ(rates_shown(33), thirty_two + ", \xE2\x80\xA6");
  // A 64 KiB /info full of rates still gives a short value.
  EXPECT_EQ(rates_shown(13000), thirty_two + ", \xE2\x80\xA6");
}

TEST(BuildStatuses, FramesTheRoutingRuleLeavesOutAreCountedWithoutWarning) {
  // The routing rule, not a fault, leaves out standard identifiers and channels outside the routed
  // range. Their growth (500 and 70 here) is shown, but neither status warns.
  const CounterSnapshot before = snapshot({4, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  CounterSnapshot now = before;
  now["standard_id"] = 500;
  now["unrouted_channel"] = 70;
  const auto statuses = build_statuses(hub_link(), before, now, 1s);
  EXPECT_EQ(statuses[0].level, DiagnosticLevel::Ok);
  EXPECT_EQ(statuses[1].level, DiagnosticLevel::Ok);
  EXPECT_EQ(statuses[1].message, "all frames accounted");
  EXPECT_EQ(value_of(statuses[1], "Not published: standard identifier"), "500");
  EXPECT_EQ(value_of(statuses[1], "Not published: channel 14-31"), "70");
}

TEST(BuildStatuses, FramesPerSecondCountEachHubFrameOnce) {
  // 3 frames on channel 1 and 2 on channel 0: tsl_all carries 3 + 2 * 2 publishes.
  const CounterSnapshot now = snapshot({7, 3});
  // A hub frame counts once whatever number of publishes it caused. 7 tsl_all publishes minus the
  // 3 from channel 1 leaves 4, which are 2 channel-0 frames published twice each, so 3 + 2 = 5
  // frames in 1 s.
  EXPECT_EQ(value_of(build_statuses(hub_link(), {}, now, 1s)[0], "Frames/s from hub"), "5.0");
}

// Each case grows the given counters by the given amounts over `before`. The frames status names
// the counter that grew most, with its count and a singular or plural noun. The link status
// repeats that message unless a hub loss counter grew, in which case it lists all three loss
// growths.
TEST(BuildStatuses, AnyTroubleInThePeriodWarnsAndSaysWhat) {
  struct Case {
    CounterSnapshot grown;
    const char* frames_message;
    const char* link_message;
  } cases[] = {
      {snapshot({}, {{"invalid_channel", 2}}), "2 frames not published: invalid channel", nullptr},
      {snapshot({}, {{"cut_fd", 1}}), "1 frame published cut to 8 bytes: CAN FD", nullptr},
      {snapshot({}, {{"cut_fd", 40}}), "40 frames published cut to 8 bytes: CAN FD", nullptr},
      {snapshot({}, {{"undecodable", 1}}), "1 undecodable hub message", nullptr},
      {snapshot({}, {{"empty", 3}}), "3 empty hub messages", nullptr},
      {snapshot({}, {{"text", 1}}), "1 text hub message", nullptr},
      {snapshot({}, {{"refused_len", 1}}), "1 send frame refused: len above 8", nullptr},
      {snapshot({}, {{"dropped_queue_full", 12}}), "12 send frames dropped: queue full", nullptr},
      {snapshot({}, {{"loss_w2c", 3}, {"loss_err", 1}}), "3 frames lost by the hub (w2c)",
       "hub reported loss: w2c 3, c2w 0, err 1"},
      {snapshot({}, {{"loss_c2w", 1}}), "1 frame lost by the hub (c2w)", "hub reported loss: w2c 0, c2w 1, err 0"},
      {snapshot({}, {{"loss_err", 2}}), "2 hub errors (err)", "hub reported loss: w2c 0, c2w 0, err 2"},
      // The largest growth is named.
      {snapshot({}, {{"standard_id", 2}, {"dropped_queue_full", 7}, {"loss_c2w", 3}}),
       "7 send frames dropped: queue full", "hub reported loss: w2c 0, c2w 3, err 0"},
  };
  // `before` holds nonzero counts, so growth is what is checked: in the last case standard_id goes
  // 40 to 42 and dropped_queue_full 1 to 8, a growth of 2 and 7.
  const CounterSnapshot before = snapshot({100, 100}, {{"standard_id", 40}, {"dropped_queue_full", 1}});
  for (const Case& c : cases) {
    CounterSnapshot now = c.grown;
    // Publishes are copied unchanged and the two counters `before` holds are offset by its values,
    // so each counter's growth is exactly the case's figure.
    now.published = before.published;
    now["standard_id"] += before["standard_id"];
    now["dropped_queue_full"] += before["dropped_queue_full"];
    SCOPED_TRACE(c.frames_message);
    const auto statuses = build_statuses(hub_link(), before, now, 1s);
    EXPECT_EQ(statuses[0].level, DiagnosticLevel::Warn);
    // In the last case the queue's growth of 7 outranks c2w's 3 in the frames message, while the
    // link message still gives the loss line because a loss counter grew.
    EXPECT_EQ(statuses[0].message, c.link_message ? c.link_message : c.frames_message);
    EXPECT_EQ(statuses[1].level, DiagnosticLevel::Warn);
    EXPECT_EQ(statuses[1].message, c.frames_message);
    // The next period without growth is clean again.
    const auto next = build_statuses(hub_link(), now, now, 1s);
    EXPECT_EQ(next[0].level, DiagnosticLevel::Ok);
    EXPECT_EQ(next[0].message, "link open");
    EXPECT_EQ(next[1].level, DiagnosticLevel::Ok);
    EXPECT_EQ(next[1].message, "all frames accounted");
  }
}

}  // namespace
}  // namespace tessel::bridge
