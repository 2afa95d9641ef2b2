// A bare Cyclone DDS participant that looks at the bridge as a ROS 2 peer would:
// what discovery says of its participant and endpoints, and what its topics carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <dds/dds.h>

namespace tessel::dds::probe {

using namespace std::chrono_literals;

/// Restricts Cyclone to the loopback interface, unicast discovery on 127.0.0.1,
/// and returns a domain of this process's own. Call before any participant.
std::uint32_t use_loopback_domain();

bool same_guid(const dds_guid_t& a, const dds_guid_t& b);
dds_guid_t guid_of(dds_entity_t entity);

struct Endpoint {
  bool reader = false;
  dds_guid_t key{};
  std::string topic;
  std::string type;
  dds_reliability_kind_t reliability{};
  dds_durability_kind_t durability{};
  dds_history_kind_t history{};
  std::int32_t depth = 0;
  dds_liveliness_kind_t liveliness{};
  dds_duration_t lease = 0;
  std::string user_data;
  std::vector<std::int16_t> representations;
};

class Probe {
 public:
  explicit Probe(std::uint32_t domain);
  ~Probe();
  dds_entity_t participant() const { return participant_; }

  /// The endpoints of `owner` once there are `count` of them, or what there is at the deadline.
  std::vector<Endpoint> endpoints_of(const dds_guid_t& owner, std::size_t count, std::chrono::seconds limit = 20s);
  /// The user data of participant `key`, once discovered.
  std::optional<std::string> participant_user_data(const dds_guid_t& key, std::chrono::seconds limit = 20s);

 private:
  dds_entity_t participant_;
  dds_entity_t publications_;
  dds_entity_t subscriptions_;
  dds_entity_t participants_;
};

/// Polls `done` until it holds or `limit` passes.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    dds_sleepfor(DDS_MSECS(10));
  }
  return true;
}

}  // namespace tessel::dds::probe
