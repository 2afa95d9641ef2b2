// Shared by the benchmark's DDS peers (bench_dds_frame_subscriber and
// bench_dds_frame_publisher): the participant in ROS_DOMAIN_ID's domain with
// Cyclone's configuration from CYCLONEDDS_URI (the runner keeps it on loopback),
// and ROS 2's default endpoint QoS. Their stdin commands are the roscpp peers'
// (peer_commands.hpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dds/dds.h>

namespace tessel::bench {

/// The peers' command line: DDS topic names and "--depth N" for the history.
/// Depth 0 is keep-all.
struct DdsPeerArguments {
  std::int32_t depth;
  std::vector<std::string> topics;
};

inline DdsPeerArguments parse_dds_peer_arguments(int argc, char** argv, std::int32_t default_depth) {
  DdsPeerArguments parsed{default_depth, {}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--depth" && i + 1 < argc) {
      parsed.depth = static_cast<std::int32_t>(std::stol(argv[++i]));
    } else {
      parsed.topics.push_back(arg);
    }
  }
  return parsed;
}

/// A participant in the domain ROS 2 would join (ROS_DOMAIN_ID, 0 when unset).
inline dds_entity_t join_domain() {
  const char* domain = std::getenv("ROS_DOMAIN_ID");
  const auto id = domain && *domain ? static_cast<dds_domainid_t>(std::strtoul(domain, nullptr, 10)) : 0u;
  const dds_entity_t participant = dds_create_participant(id, nullptr, nullptr);
  if (participant < 0) {
    std::fprintf(stderr, "participant: %s\n", dds_strretcode(participant));
    std::exit(2);
  }
  return participant;
}

/// What a ROS 2 publisher or subscription of the default profile has: reliable,
/// volatile, XCDR1, keep last `depth` (keep all for 0).
inline dds_qos_t* ros2_qos(std::int32_t depth) {
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  if (depth > 0) {
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
  } else {
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  }
  const dds_data_representation_id_t xcdr1[] = {DDS_DATA_REPRESENTATION_XCDR1};
  dds_qset_data_representation(qos, 1, xcdr1);
  return qos;
}

}  // namespace tessel::bench
