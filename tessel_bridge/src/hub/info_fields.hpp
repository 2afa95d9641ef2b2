// What the hub says of itself at /info, as lines for people: the fields and the
// forms that the hub link status on /diagnostics shows them in.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hub/schema.hpp"

namespace tessel::hub {

/// Device type, Firmware version, CAN FD, Extended identifiers, Bit rates and Schema
/// version, in that order, as (key, value). The firmware, the hub's own words, is
/// escaped; flags are "yes"/"no", bit rates joined by ", ", at most 32 of them and then "…".
std::vector<std::pair<std::string, std::string>> info_fields(const Info& info);

}  // namespace tessel::hub
