// The per-item rules of the hub -> ROS direction: what each WebSocket item from
// the hub means, which channel an accepted frame goes to, and what is logged.
// A frame is accepted only with an extended identifier whose channel (id_c, the
// top byte) has a topic; it is published on tsl_all and on its own channel.
// Every frame and message is counted in HubItemCounts by what became of it.
#pragma once

#include <cstddef>

#include "base/logger.hpp"
#include "base/result.hpp"
#include "bridge/counters.hpp"
#include "bridge/error_report.hpp"
#include "bridge/ports.hpp"
#include "hub/connection.hpp"

namespace tessel::bridge {

/// Logs, publishes and counts as one hub item calls for; a publish failure stops
/// the node. The error is what the bridge loop reports for the item.
[[nodiscard]] Result<Ok, ErrorValue> handle_hub_item(const hub::HubItem& item, FrameSink& frames, HubItemCounts& counts,
                                                     Logger& log);

}  // namespace tessel::bridge
