// A bare DDS peer of tessel_bridge_dds for the process tests, in the domain of
// ROS_DOMAIN_ID with Cyclone's configuration from CYCLONEDDS_URI:
//   dds_probe node NAME             the graph sample naming NAME, then its endpoints
//   dds_probe watch TOPIC COUNT     COUNT TesselFrames from DDS topic TOPIC, each
//                                   as fields and as serialized bytes
//   dds_probe send TOPIC FRAME...   FRAME = id_c,id_t,id_n,id_f,len,datahex
// Lines on standard output; "matched" once an endpoint of the bridge matched.
// Exits 0 when done, 1 when the 30 s it gives itself are up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dds/ros2_types.hpp"
#include "discovery_info.h"
#include "probe.hpp"
#include "tessel_frame.h"

extern "C" {
#include <dds/ddsi/ddsi_serdata.h>
}

namespace {

using namespace tessel::dds;
using namespace std::chrono_literals;

// Each byte becomes two lowercase hex digits, in order; for example, bytes {9, 8} give "0908".
std::string hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// This is the same ROS 2 QoS as in the adapter tests: reliable, keep-last `depth`, XCDR1 only.
dds_qos_t* ros2_qos(std::int32_t depth, bool transient_local) {
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(qos, transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
  const dds_data_representation_id_t xcdr1[] = {DDS_DATA_REPRESENTATION_XCDR1};
  dds_qset_data_representation(qos, 1, xcdr1);
  return qos;
}

// Output is flushed after each line, so a parent process reading the pipe sees it at once rather
// than at exit.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Graph samples are read until one whose single node entry is named `name` lists at least one
// reader and one writer. The node line is printed, then the owner's endpoints are awaited and
// printed one per line. Returns 1 if no such sample arrives within 30 s.
int node(probe::Probe& peer, std::string_view name) {
  const dds_entity_t topic =
      dds_create_topic(peer.participant(), &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc, "ros_discovery_info",
                       nullptr, nullptr);
  dds_qos_t* qos = ros2_qos(1, true);
  const dds_entity_t reader = dds_create_reader(peer.participant(), topic, qos, nullptr);
  dds_delete_qos(qos);
  // One sample is refilled by every take, and its contents are freed once after the wait.
  rmw_dds_common_msg_dds__ParticipantEntitiesInfo_ info{};
  dds_guid_t owner{};
  std::uint32_t writers = 0, readers = 0;
  std::string name_space;
  const bool seen = probe::wait_until(
      [&] {
        void* samples[1] = {&info};
        dds_sample_info_t si;
        while (dds_take(reader, samples, &si, 1, 1) == 1) {
          if (!si.valid_data || info.node_entities_info_seq._length != 1) continue;
          const auto& entry = info.node_entities_info_seq._buffer[0];
          // entry.node_name is a C string, compared by value with the string_view.
          if (entry.node_name != name) continue;
          // The first 16 GID bytes are the owner's participant GUID, which is used to find its
          // endpoints.
          std::memcpy(owner.v, info.gid.data, 16);
          writers = entry.writer_gid_seq._length;
          readers = entry.reader_gid_seq._length;
          name_space = entry.node_namespace;
          // The node lists its endpoints as it opens them: wait for the whole set.
          if (readers > 0 && writers > 0) return true;
        }
        return false;
      },
      30s);
  dds_sample_free(&info, &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc, DDS_FREE_CONTENTS);
  if (!seen) return 1;
  say("node " + name_space + " " + std::string(name) + " writers=" + std::to_string(writers) +
      " readers=" + std::to_string(readers));
  // The graph writer is not in its own list, hence one more than writers plus readers.
  for (const probe::Endpoint& e : peer.endpoints_of(owner, writers + readers + 1, 30s)) {
    // Humble nodes carry no user data, which is printed as "-" so each line keeps its field count.
    say(std::string(e.reader ? "reader " : "writer ") + e.topic + " " + e.type + " depth=" + std::to_string(e.depth) +
        " " + (e.user_data.empty() ? "-" : e.user_data));
  }
  return 0;
}

// Waits up to 30 s for a match, prints "matched", then prints COUNT frames. The exit code is 1 if
// either wait runs out.
int watch(probe::Probe& peer, const std::string& name, long count) {
  const dds_entity_t topic =
      dds_create_topic(peer.participant(), &tessel_msgs_msg_dds__TesselFrame__desc, name.c_str(), nullptr, nullptr);
  // A keep-last history of 100 holds up to 100 unread frames while the loop prints.
  dds_qos_t* qos = ros2_qos(100, false);
  const dds_entity_t reader = dds_create_reader(peer.participant(), topic, qos, nullptr);
  dds_delete_qos(qos);
  if (!probe::wait_until(
          [&] {
            dds_subscription_matched_status_t status{};
            dds_get_subscription_matched_status(reader, &status);
            return status.current_count > 0;
          },
          30s)) {
    return 1;
  }
  say("matched");
  long seen = 0;
  const bool done = probe::wait_until(
      [&] {
        struct ddsi_serdata* serdata = nullptr;
        dds_sample_info_t si;
        // Each sample is taken serialized, so the same data gives both the raw bytes and, through
        // ddsi_serdata_to_sample, the decoded fields.
        while (seen < count && dds_takecdr(reader, &serdata, 1, &si, DDS_ANY_STATE) == 1) {
          std::vector<std::uint8_t> bytes(ddsi_serdata_size(serdata));
          ddsi_serdata_to_ser(serdata, 0, bytes.size(), bytes.data());
          tessel_msgs_msg_dds__TesselFrame_ m{};
          ddsi_serdata_to_sample(serdata, &m, nullptr, nullptr);
          ddsi_serdata_unref(serdata);
          say("frame " + std::to_string(m.id_c) + " " + std::to_string(m.id_t) + " " + std::to_string(m.id_n) + " " +
              std::to_string(m.id_f) + " len=" + std::to_string(m.len) +
              " hw=" + std::to_string(m.hardware_time_stamp_ms) + " data=" + hex(m.data, 8) +
              " sec=" + std::to_string(m.time.sec) + " cdr=" + hex(bytes.data(), bytes.size()));
          ++seen;
        }
        return seen >= count;
      },
      30s);
  return done ? 0 : 1;
}

// Waits for a match as watch does, then writes each FRAME. A FRAME with fewer than five numbers
// ends the program with exit code 2.
int send(probe::Probe& peer, const std::string& name, const std::vector<std::string>& frames) {
  const dds_entity_t topic =
      dds_create_topic(peer.participant(), &tessel_msgs_msg_dds__TesselFrame__desc, name.c_str(), nullptr, nullptr);
  dds_qos_t* qos = ros2_qos(100, false);
  const dds_entity_t writer = dds_create_writer(peer.participant(), topic, qos, nullptr);
  dds_delete_qos(qos);
  if (!probe::wait_until(
          [&] {
            dds_publication_matched_status_t status{};
            dds_get_publication_matched_status(writer, &status);
            return status.current_count > 0;
          },
          30s)) {
    return 1;
  }
  say("matched");
  for (const std::string& text : frames) {
    tessel_msgs_msg_dds__TesselFrame_ m{};
    unsigned fields[5] = {};
    // Holds up to 16 hex characters, which is 8 data bytes, plus the terminator; %16s stops there.
    char data[17] = {};
    if (std::sscanf(text.c_str(), "%u,%u,%u,%u,%u,%16s", &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
                    data) < 5) {
      return 2;
    }
    m.id_c = static_cast<std::uint8_t>(fields[0]);
    m.id_t = static_cast<std::uint8_t>(fields[1]);
    m.id_n = static_cast<std::uint8_t>(fields[2]);
    m.id_f = static_cast<std::uint8_t>(fields[3]);
    m.len = static_cast<std::uint8_t>(fields[4]);
    // Data is read two characters at a time, stopping at the first incomplete pair. For example,
    // "0908" sets data 9 and 8, and the rest stay 0.
    for (std::size_t i = 0; i < 8 && data[2 * i] && data[2 * i + 1]; ++i) {
      const char pair[3] = {data[2 * i], data[2 * i + 1], 0};
      m.data[i] = static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16));
    }
    if (dds_write(writer, &m) < 0) return 1;
  }
  // Waits up to 30 s for every matched reader to acknowledge the writes before exiting 0.
  return dds_wait_for_acks(writer, DDS_SECS(30)) == DDS_RETCODE_OK ? 0 : 1;
}

}  // namespace

// Exit code 2 means bad usage: too few arguments, an unknown command, or watch without exactly a
// topic and a count.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // An unset ROS_DOMAIN_ID gives domain 0, and strtoul also reads an empty or non-numeric value as
  // 0.
  const char* domain = std::getenv("ROS_DOMAIN_ID");
  probe::Probe peer(domain ? static_cast<std::uint32_t>(std::strtoul(domain, nullptr, 10)) : 0u);
  const std::string_view command = argv[1];
  if (command == "node") return node(peer, argv[2]);
  if (command == "watch" && argc == 4) return watch(peer, argv[2], std::strtol(argv[3], nullptr, 10));
  if (command == "send") return send(peer, argv[2], std::vector<std::string>(argv + 3, argv + argc));
  return 2;
}
