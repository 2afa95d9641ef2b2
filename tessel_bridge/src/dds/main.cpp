// Entry of tessel_bridge_dds: the bridge over DDS, for ROS 2 peers, with no ROS 1
// and no master. The settings come from the command line (dds/settings.hpp); the
// node layer (node/run.hpp) does the rest, as for the ROS 1 node.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "dds/adapter.hpp"
#include "dds/settings.hpp"
#include "node/run.hpp"

namespace {

constexpr int kUsageStatus = 2;
constexpr const char* kUsage =
    "usage: tessel_bridge_dds --can-hub-addr HOST[:PORT] [--node-name NAME] [--namespace /NS]\n"
    "                         [--topic-prefix /PREFIX] [--distro jazzy|humble] [--depth 5|10] [--reconnect]\n"
    "                         [--queue-size N]\n"
    "       tessel_bridge_dds --ros-args -p can_hub_addr:=HOST[:PORT] [-p reconnect:=true] [-r __node:=NAME]\n"
    "                         [-r __ns:=/NS]\n"
    "--reconnect: a lost link to the hub is opened again instead of ending the program.\n"
    "--queue-size N: the history depth of every topic and the send queue in front of the hub (default 5).\n"
    "The DDS domain is ROS_DOMAIN_ID's (0 when unset); Cyclone DDS reads CYCLONEDDS_URI.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const char* domain = std::getenv("ROS_DOMAIN_ID");
  auto settings = tessel::dds::parse_settings(args, domain ? std::optional<std::string_view>(domain) : std::nullopt);
  if (!settings) {
    std::fprintf(stderr, "tessel_bridge_dds: %s\n%s", settings.error().text.c_str(), kUsage);
    return kUsageStatus;
  }
  tessel::node::run_node([settings = std::move(settings).value()](tessel::Runtime&) {
    // Joining the domain starts Cyclone's threads and may take a while: the node layer runs this off the main thread.
    return tessel::dds::start_dds_node(settings);
  });
}
