// The body of the simulated hub's /info reply.
#pragma once

#include <cstdint>
#include <vector>

#include "hub/schema.hpp"

namespace tessel::hub_sim {

/// The Info this simulator describes itself with.
hub::Info simulated_info();

/// Proto3 encoding of an Info (fields at their defaults are left out).
std::vector<std::uint8_t> encode_info(const hub::Info& info);

}  // namespace tessel::hub_sim
