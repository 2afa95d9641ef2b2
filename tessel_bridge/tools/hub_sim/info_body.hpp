// What the simulated hub says about itself in its /info reply.
#pragma once

#include "hub/schema.hpp"

namespace tessel::hub_sim {

/// The Info this simulator describes itself with; hub::encode_info gives its body.
hub::Info simulated_info();

}  // namespace tessel::hub_sim
