/*
 * Builds the fixed Info the simulator reports: CAN FD and extended ids supported, four baud rates,
 * device type 1.
 */
#include "info_body.hpp"

namespace tessel::hub_sim {

hub::Info simulated_info() {
  hub::Info info;
  info.can_fd_capable = true;
  info.extended_id_capable = true;
  info.supported_baud_rates = {125000, 250000, 500000, 1000000};
  info.device_type = 1;
  info.firmware_version = "hub-sim 1.0.0";
  info.bridge_pb_version = 1;
  return info;
}

}  // namespace tessel::hub_sim
