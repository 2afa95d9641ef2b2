// A bare Cyclone DDS subscriber for the end-to-end benchmark of tessel_bridge_dds,
// the DDS counterpart of bench_frame_subscriber: reads TesselFrame (the ROS 2
// type) on each DDS topic given, keep-all unless told, so that every loss it sees
// is its publisher's, and times each frame when it is taken against the send
// stamp in the frame's data bytes.
//
//   bench_dds_frame_subscriber [--depth N] TOPIC...     (e.g. rt/tessel_topics/com_recv_tsl_all)
//
// Prints "subscribed" once its readers exist and "ready" once every one has
// matched a writer. On standard input: "report" prints one line per topic
// ("topic=.. first_ns=.. last_ns=.. count=.. p50_us=.. p99_us=.. max_us=..") then
// "end", and starts counting afresh; "quit" ends it.

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "dds_peer.hpp"
#include "peer_commands.hpp"
#include "tessel_frame.h"

namespace {

using namespace tessel;

struct TopicRecord : bench::TopicRecord {
  dds_entity_t reader = 0;
};

/// Takes every sample there is, on loan, and times it.
void take_all(TopicRecord& record) {
  constexpr int kBatch = 64;
  void* samples[kBatch] = {};
  dds_sample_info_t infos[kBatch];
  for (;;) {
    const dds_return_t n = dds_take(record.reader, samples, infos, kBatch, kBatch);
    if (n <= 0) return;
    const std::int64_t now = bench::monotonic_ns();
    {
      std::lock_guard lock(record.mutex);
      for (dds_return_t i = 0; i < n; ++i) {
        if (!infos[i].valid_data) continue;
        const auto* frame = static_cast<const tessel_msgs_msg_dds__TesselFrame_*>(samples[i]);
        if (record.first_ns == 0) record.first_ns = now;
        record.last_ns = now;
        record.latencies_ns.push_back(now - bench::get_stamp(frame->data));
      }
    }
    dds_return_loan(record.reader, samples, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::parse_dds_peer_arguments(argc, argv, 0);
  const dds_entity_t participant = bench::join_domain();
  const dds_entity_t waitset = dds_create_waitset(participant);

  std::vector<std::unique_ptr<TopicRecord>> records;
  dds_qos_t* qos = bench::ros2_qos(arguments.depth);
  for (const auto& name : arguments.topics) {
    auto& record = *records.emplace_back(std::make_unique<TopicRecord>());
    record.name = name;
    record.latencies_ns.reserve(1 << 20);
    const dds_entity_t topic =
        dds_create_topic(participant, &tessel_msgs_msg_dds__TesselFrame__desc, name.c_str(), nullptr, nullptr);
    record.reader = dds_create_reader(participant, topic, qos, nullptr);
    if (topic < 0 || record.reader < 0) {
      std::fprintf(stderr, "reader on %s failed\n", name.c_str());
      return 2;
    }
    dds_set_status_mask(record.reader, DDS_DATA_AVAILABLE_STATUS);
    dds_waitset_attach(waitset, record.reader, static_cast<dds_attach_t>(records.size() - 1));
  }
  dds_delete_qos(qos);
  std::printf("subscribed\n");
  std::fflush(stdout);

  // One thread takes from every reader; the main thread serves the commands.
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    std::vector<dds_attach_t> triggered(records.size());
    while (!stop.load()) {
      const dds_return_t n = dds_waitset_wait(waitset, triggered.data(), triggered.size(), DDS_MSECS(100));
      for (dds_return_t i = 0; i < n; ++i) {
        take_all(*records[static_cast<std::size_t>(triggered[static_cast<std::size_t>(i)])]);
      }
    }
  });

  bench::serve_commands(
      [&] {
        for (const auto& record : records) {
          dds_subscription_matched_status_t status{};
          dds_get_subscription_matched_status(record->reader, &status);
          if (status.current_count == 0) return false;
        }
        return true;
      },
      [&](const std::string& line) {
        if (line == "report") bench::report_topics(records);
      });
  stop = true;
  taker.join();
  dds_delete(participant);
  return 0;
}
