// A bare Cyclone DDS publisher for the end-to-end benchmark of tessel_bridge_dds,
// the DDS counterpart of bench_frame_publisher. With rt/tessel_topics/com_send_tsl
// it offers the bridge its load from the ROS 2 side; with two other topics it is
// the DDS ceiling: the same two messages per frame as the bridge writes, with the
// same history depth, but with no hub in between.
//
//   bench_dds_frame_publisher [--depth N] TOPIC...
//
// Writes TesselFrame (the ROS 2 type) on each topic, reliable keep-last 5 unless
// told, and prints "ready" once every writer has matched a reader. On standard input:
//   send RATE COUNT CHANNEL   COUNT frames at RATE frames/s (0: as fast as it can),
//                             each written once on every topic, in order;
//                             prints "sent frames=.. start_ns=.. seconds=.. rate=.."
//   quit
// Each frame's data bytes carry its CLOCK_MONOTONIC time just before its write.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "dds_peer.hpp"
#include "peer_commands.hpp"
#include "tessel_frame.h"

namespace {

using namespace tessel;

void send(const std::vector<dds_entity_t>& writers, double rate, std::uint64_t count, std::uint8_t channel) {
  tessel_msgs_msg_dds__TesselFrame_ frame{};
  frame.id_c = channel;
  frame.len = 8;
  std::uint64_t failed = 0;
  bench::Pacer pacer(rate, count, 64);
  pacer.run([&](std::uint64_t first, std::uint64_t n) {
    for (std::uint64_t seq = first; seq < first + n; ++seq) {
      frame.id_t = static_cast<std::uint8_t>(seq >> 16);
      frame.id_n = static_cast<std::uint8_t>(seq >> 8);
      frame.id_f = static_cast<std::uint8_t>(seq);
      bench::put_stamp(frame.data, bench::monotonic_ns());
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      frame.time.sec = static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
      frame.time.nanosec = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000);
      for (const dds_entity_t writer : writers) {
        if (dds_write(writer, &frame) < 0) ++failed;
      }
    }
  });
  std::printf("sent frames=%llu start_ns=%lld seconds=%.3f rate=%.0f failed=%llu\n",
              static_cast<unsigned long long>(count), static_cast<long long>(pacer.start_ns()), pacer.elapsed_s(),
              pacer.elapsed_s() > 0 ? static_cast<double>(count) / pacer.elapsed_s() : 0.0,
              static_cast<unsigned long long>(failed));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::parse_dds_peer_arguments(argc, argv, 5);
  const dds_entity_t participant = bench::join_domain();

  std::vector<dds_entity_t> writers;
  dds_qos_t* qos = bench::ros2_qos(arguments.depth);
  for (const auto& name : arguments.topics) {
    const dds_entity_t topic =
        dds_create_topic(participant, &tessel_msgs_msg_dds__TesselFrame__desc, name.c_str(), nullptr, nullptr);
    const dds_entity_t writer = dds_create_writer(participant, topic, qos, nullptr);
    if (topic < 0 || writer < 0) {
      std::fprintf(stderr, "writer on %s failed\n", name.c_str());
      return 2;
    }
    writers.push_back(writer);
  }
  dds_delete_qos(qos);

  bench::serve_commands(
      [&] {
        for (const dds_entity_t writer : writers) {
          dds_publication_matched_status_t status{};
          dds_get_publication_matched_status(writer, &status);
          if (status.current_count == 0) return false;
        }
        return true;
      },
      [&](const std::string& text) {
        if (const auto command = bench::parse_send_command(text)) {
          send(writers, command->rate, command->count, command->channel);
        }
      });
  dds_delete(participant);
  return 0;
}
