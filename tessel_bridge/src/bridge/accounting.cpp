#include "bridge/accounting.hpp"

#include <cstdio>
#include <string_view>

#include "hub/info_fields.hpp"

namespace tessel::bridge {
namespace {

// A counter of frames or messages that did not make it: its key in the frames
// status and how the status message names its growth. Frames that the routing
// rule leaves unpublished (standard identifiers, channels 14-31) are counted but
// do not warn: a bus that carries them all the time is healthy.
struct Trouble {
  std::uint64_t CounterSnapshot::*counter;
  std::string_view key;
  std::string_view one;   // "1 <one>"
  std::string_view many;  // "12 <many>"
  bool warns = true;
};

constexpr Trouble kTroubles[] = {
    {&CounterSnapshot::standard_id, "Not published: standard identifier", "frame not published: standard identifier",
     "frames not published: standard identifier", false},
    {&CounterSnapshot::unrouted_channel, "Not published: channel 14-31", "frame not published: channel 14-31",
     "frames not published: channel 14-31", false},
    {&CounterSnapshot::invalid_channel, "Not published: invalid channel", "frame not published: invalid channel",
     "frames not published: invalid channel"},
    {&CounterSnapshot::undecodable, "Undecodable hub messages", "undecodable hub message", "undecodable hub messages"},
    {&CounterSnapshot::empty, "Empty hub messages", "empty hub message", "empty hub messages"},
    {&CounterSnapshot::text, "Text hub messages", "text hub message", "text hub messages"},
    {&CounterSnapshot::refused_len, "Send refused: len above 8", "send frame refused: len above 8",
     "send frames refused: len above 8"},
    {&CounterSnapshot::dropped_queue_full, "Send dropped: queue full", "send frame dropped: queue full",
     "send frames dropped: queue full"},
    {&CounterSnapshot::loss_w2c, "Hub loss w2c", "frame lost by the hub (w2c)", "frames lost by the hub (w2c)"},
    {&CounterSnapshot::loss_c2w, "Hub loss c2w", "frame lost by the hub (c2w)", "frames lost by the hub (c2w)"},
    {&CounterSnapshot::loss_err, "Hub loss err", "hub error (err)", "hub errors (err)"},
};

/// The warning trouble that grew most over the period, as "<growth> <what>"; empty
/// when none grew.
std::string worst_growth(const CounterSnapshot& before, const CounterSnapshot& now) {
  const Trouble* worst = nullptr;
  std::uint64_t largest = 0;
  for (const Trouble& trouble : kTroubles) {
    if (!trouble.warns) continue;
    const std::uint64_t growth = now.*trouble.counter - before.*trouble.counter;
    if (growth > largest) {
      largest = growth;
      worst = &trouble;
    }
  }
  if (!worst) return {};
  return std::to_string(largest) + " " + std::string(largest == 1 ? worst->one : worst->many);
}

std::string per_second(std::uint64_t before, std::uint64_t now, std::chrono::duration<double> period) {
  const double rate = period.count() > 0 ? static_cast<double>(now - before) / period.count() : 0.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", rate);
  return text;
}

/// Frames from the hub that were published: each goes out on tsl_all and on its
/// channel's topic, and a channel-0 frame twice on tsl_all.
std::uint64_t frames_published(const CounterSnapshot& counts) {
  std::uint64_t on_channel_topics = 0;
  for (std::size_t channel = 1; channel < kChannelCount; ++channel) on_channel_topics += counts.published[channel];
  return (counts.published[0] + on_channel_topics) / 2;
}

StatusReport hub_link_status(const LinkDescription& link, const CounterSnapshot& before, const CounterSnapshot& now,
                             std::chrono::duration<double> period, const std::string& trouble) {
  StatusReport status;
  status.name = link.node_name + ": hub link";
  status.hardware_id = link.hub_address;
  const bool lost =
      now.loss_w2c != before.loss_w2c || now.loss_c2w != before.loss_c2w || now.loss_err != before.loss_err;
  if (lost) {
    status.level = StatusLevel::Warn;
    status.message = "hub reported loss: w2c " + std::to_string(now.loss_w2c - before.loss_w2c) + ", c2w " +
                     std::to_string(now.loss_c2w - before.loss_c2w) + ", err " +
                     std::to_string(now.loss_err - before.loss_err);
  } else if (!trouble.empty()) {
    status.level = StatusLevel::Warn;
    status.message = trouble;
  } else {
    status.message = "link open";
  }
  status.values = {{"Hub address", link.hub_address}};
  // The hub's own words among them are escaped, like everything of the hub's that the node shows.
  for (auto& field : hub::info_fields(link.info)) status.values.push_back(std::move(field));
  status.values.emplace_back("Frames/s from hub", per_second(frames_published(before), frames_published(now), period));
  status.values.emplace_back("Frames/s to hub", per_second(before.sent, now.sent, period));
  status.values.emplace_back("Link state", "open");
  return status;
}

StatusReport frames_status(const LinkDescription& link, const CounterSnapshot& now, const std::string& trouble) {
  StatusReport status;
  status.name = link.node_name + ": frames";
  status.hardware_id = link.hub_address;
  status.level = trouble.empty() ? StatusLevel::Ok : StatusLevel::Warn;
  status.message = trouble.empty() ? "all frames accounted" : trouble;
  status.values.reserve(kChannelCount + 1 + std::size(kTroubles));
  for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
    status.values.emplace_back("Published on " + std::string(kChannelNames[channel]),
                               std::to_string(now.published[channel]));
  }
  status.values.emplace_back("Sent to hub", std::to_string(now.sent));
  for (const Trouble& trouble_counter : kTroubles) {
    status.values.emplace_back(std::string(trouble_counter.key), std::to_string(now.*trouble_counter.counter));
  }
  return status;
}

}  // namespace

std::vector<StatusReport> build_statuses(const LinkDescription& link, const CounterSnapshot& before,
                                         const CounterSnapshot& now, std::chrono::duration<double> period) {
  const std::string trouble = worst_growth(before, now);
  std::vector<StatusReport> statuses;
  statuses.reserve(2);
  statuses.push_back(hub_link_status(link, before, now, period, trouble));
  statuses.push_back(frames_status(link, now, trouble));
  return statuses;
}

}  // namespace tessel::bridge
