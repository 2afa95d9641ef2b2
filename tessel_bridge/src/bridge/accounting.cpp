/*
 * Builds the two diagnostics statuses from the difference between two counter snapshots taken one
 * period apart. build_statuses first finds the warning counter that grew most and passes that text
 * to both builders, so both statuses name the same trouble. The hub link status also weighs the
 * link state and the hub's loss counters, and it turns the published counts into rates. The frames
 * status lists every raw counter as it stands in the newer snapshot.
 */
#include "bridge/accounting.hpp"

#include <cstdio>
#include <string_view>

#include "hub/info_fields.hpp"

namespace tessel::bridge {
namespace {

/// The warning trouble that grew most over the period, as "<growth> <what>"; empty
/// when none grew.
std::string worst_growth(const CounterSnapshot& before, const CounterSnapshot& now) {
  // Only rows with warning words compete. Growth must be strictly larger, so on a tie the earlier
  // row in kCounters wins. Growth 1 reads "1 frame published cut to 8 bytes: CAN FD" and 12 reads
  // "12 frames …".
  const CounterRow* worst = nullptr;
  std::uint64_t largest = 0;
  for (std::size_t row = 0; row < kCounterCount; ++row) {
    if (!kCounters[row].warns()) continue;
    const std::uint64_t growth = now.values[row] - before.values[row];
    if (growth > largest) {
      largest = growth;
      worst = &kCounters[row];
    }
  }
  if (!worst) return {};
  return std::to_string(largest) + " " + std::string(largest == 1 ? worst->one : worst->many);
}

std::string per_second(std::uint64_t before, std::uint64_t now, std::chrono::duration<double> period) {
  // A zero or negative period gives 0.0 instead of dividing by zero. For example, 250 frames over
  // 2.0 s gives "125.0".
  const double rate = period.count() > 0 ? static_cast<double>(now - before) / period.count() : 0.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", rate);
  return text;
}

/// Frames from the hub that were published: each goes out on tsl_all and on its
/// channel's topic, and a channel-0 frame twice on tsl_all.
std::uint64_t frames_published(const CounterSnapshot& counts) {
  // Each published frame adds to published[0] and to published[channel], and a channel-0 frame
  // adds to [0] twice. So every frame adds exactly 2 to the sum. For example, 3 channel-0 frames
  // and 4 channel-5 frames give [0]=10 and [5]=4, and (10+4)/2 = 7.
  std::uint64_t on_channel_topics = 0;
  for (std::size_t channel = 1; channel < kChannelCount; ++channel) on_channel_topics += counts.published[channel];
  return (counts.published[0] + on_channel_topics) / 2;
}

StatusReport hub_link_status(const LinkDescription& link, const CounterSnapshot& before, const CounterSnapshot& now,
                             std::chrono::duration<double> period, const std::string& trouble) {
  StatusReport status;
  status.name = link.node_name + ": hub link";
  status.hardware_id = link.hub_address;
  const std::uint64_t w2c = now["loss_w2c"] - before["loss_w2c"];
  const std::uint64_t c2w = now["loss_c2w"] - before["loss_c2w"];
  const std::uint64_t err = now["loss_err"] - before["loss_err"];
  // The order of the checks sets the precedence: a link that is not open outranks hub loss, and
  // hub loss outranks the shared trouble text. Loss is shown with all three figures even when
  // another counter grew more.
  if (link.state != LinkState::Open) {
    status.level = StatusLevel::Warn;
    status.message = link.state == LinkState::Connecting ? "connecting to the hub" : "link lost: reconnecting";
  } else if (w2c != 0 || c2w != 0 || err != 0) {
    status.level = StatusLevel::Warn;
    status.message = "hub reported loss: w2c " + std::to_string(w2c) + ", c2w " + std::to_string(c2w) + ", err " +
                     std::to_string(err);
  } else if (!trouble.empty()) {
    status.level = StatusLevel::Warn;
    status.message = trouble;
  } else {
    status.message = "link open";
  }
  // The hub address comes first, then the hub's /info fields, then the two rates and the link
  // state.
  status.values = {{"Hub address", link.hub_address}};
  // The hub's own words among them are escaped, like everything of the hub's that the node shows.
  for (auto& field : hub::info_fields(link.info)) status.values.push_back(std::move(field));
  status.values.emplace_back("Frames/s from hub", per_second(frames_published(before), frames_published(now), period));
  status.values.emplace_back("Frames/s to hub", per_second(before["sent"], now["sent"], period));
  status.values.emplace_back("Link state", link.state == LinkState::Open         ? "open"
                                           : link.state == LinkState::Connecting ? "connecting"
                                                                                 : "reconnecting");
  return status;
}

StatusReport frames_status(const LinkDescription& link, const CounterSnapshot& now, const std::string& trouble) {
  StatusReport status;
  status.name = link.node_name + ": frames";
  status.hardware_id = link.hub_address;
  // This level depends only on the shared trouble text; the link state plays no part here.
  status.level = trouble.empty() ? StatusLevel::Ok : StatusLevel::Warn;
  status.message = trouble.empty() ? "all frames accounted" : trouble;
  // The reserve is exact: one value per channel topic, then one per counter row in kCounters'
  // order.
  status.values.reserve(kChannelCount + kCounterCount);
  for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
    status.values.emplace_back("Published on " + std::string(kChannelNames[channel]),
                               std::to_string(now.published[channel]));
  }
  for (std::size_t row = 0; row < kCounterCount; ++row) {
    status.values.emplace_back(std::string(kCounters[row].key), std::to_string(now.values[row]));
  }
  return status;
}

}  // namespace

std::vector<StatusReport> build_statuses(const LinkDescription& link, const CounterSnapshot& before,
                                         const CounterSnapshot& now, std::chrono::duration<double> period) {
  // Computed once so both statuses agree on the worst counter.
  const std::string trouble = worst_growth(before, now);
  std::vector<StatusReport> statuses;
  statuses.reserve(2);
  statuses.push_back(hub_link_status(link, before, now, period, trouble));
  statuses.push_back(frames_status(link, now, trouble));
  return statuses;
}

}  // namespace tessel::bridge
