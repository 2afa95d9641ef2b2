#include "probe.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tessel::dds::probe {

std::uint32_t use_loopback_domain() {
  static const char* kConfig =
      "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
      "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
      "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>30</MaxAutoParticipantIndex>"
      "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>";
  setenv("CYCLONEDDS_URI", kConfig, 1);
  // Tests run side by side: each process keeps to a domain of its own.
  return 100u + static_cast<std::uint32_t>(getpid()) % 100u;
}

bool same_guid(const dds_guid_t& a, const dds_guid_t& b) { return std::memcmp(a.v, b.v, sizeof a.v) == 0; }

dds_guid_t guid_of(dds_entity_t entity) {
  dds_guid_t guid{};
  dds_get_guid(entity, &guid);
  return guid;
}

Probe::Probe(std::uint32_t domain) {
  participant_ = dds_create_participant(domain, nullptr, nullptr);
  if (participant_ < 0) throw std::runtime_error("probe participant");
  publications_ = dds_create_reader(participant_, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  subscriptions_ = dds_create_reader(participant_, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr);
  participants_ = dds_create_reader(participant_, DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr);
}

Probe::~Probe() { dds_delete(participant_); }

namespace {

Endpoint describe(const dds_builtintopic_endpoint_t& sample, bool reader) {
  Endpoint out;
  out.reader = reader;
  out.key = sample.key;
  out.topic = sample.topic_name;
  out.type = sample.type_name;
  dds_duration_t blocking = 0;
  dds_qget_reliability(sample.qos, &out.reliability, &blocking);
  dds_qget_durability(sample.qos, &out.durability);
  dds_qget_history(sample.qos, &out.history, &out.depth);
  dds_qget_liveliness(sample.qos, &out.liveliness, &out.lease);
  void* data = nullptr;
  size_t size = 0;
  if (dds_qget_userdata(sample.qos, &data, &size) && data) {
    out.user_data.assign(static_cast<const char*>(data), size);
    dds_free(data);
  }
  uint32_t n = 0;
  dds_data_representation_id_t* ids = nullptr;
  if (dds_qget_data_representation(sample.qos, &n, &ids)) {
    out.representations.assign(ids, ids + n);
    dds_free(ids);
  }
  return out;
}

void collect(dds_entity_t reader, bool is_reader, const dds_guid_t& owner, std::vector<Endpoint>& out) {
  void* samples[64] = {};
  dds_sample_info_t infos[64];
  const dds_return_t n = dds_read(reader, samples, infos, 64, 64);
  for (dds_return_t i = 0; i < n; ++i) {
    const auto* sample = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
    if (infos[i].valid_data && infos[i].instance_state == DDS_ALIVE_INSTANCE_STATE &&
        same_guid(sample->participant_key, owner)) {
      out.push_back(describe(*sample, is_reader));
    }
  }
  if (n > 0) dds_return_loan(reader, samples, n);
}

}  // namespace

std::vector<Endpoint> Probe::endpoints_of(const dds_guid_t& owner, std::size_t count, std::chrono::seconds limit) {
  std::vector<Endpoint> found;
  wait_until(
      [&] {
        found.clear();
        collect(publications_, false, owner, found);
        collect(subscriptions_, true, owner, found);
        return found.size() >= count;
      },
      limit);
  return found;
}

std::optional<std::string> Probe::participant_user_data(const dds_guid_t& key, std::chrono::seconds limit) {
  std::optional<std::string> found;
  wait_until(
      [&] {
        void* samples[16] = {};
        dds_sample_info_t infos[16];
        const dds_return_t n = dds_read(participants_, samples, infos, 16, 16);
        for (dds_return_t i = 0; i < n; ++i) {
          const auto* sample = static_cast<const dds_builtintopic_participant_t*>(samples[i]);
          if (!infos[i].valid_data || !same_guid(sample->key, key)) continue;
          void* data = nullptr;
          size_t size = 0;
          found = std::string();
          if (dds_qget_userdata(sample->qos, &data, &size) && data) {
            found->assign(static_cast<const char*>(data), size);
            dds_free(data);
          }
        }
        if (n > 0) dds_return_loan(participants_, samples, n);
        return found.has_value();
      },
      limit);
  return found;
}

}  // namespace tessel::dds::probe
