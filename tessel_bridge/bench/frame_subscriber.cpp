// A roscpp subscriber for the end-to-end benchmark: subscribes to TesselFrame on
// each topic given, with TCP_NODELAY and a large queue so that every loss it sees
// is its publisher's, and times each frame at its callback against the send stamp
// in the frame's data bytes, and counts the frames that come out of the load hub's
// order (the low 24 bits of the identifier).
//
//   bench_frame_subscriber [--queue N] TOPIC...
//
// Prints "subscribed" once registered and "ready" once every topic has a publisher
// connected. On standard input: "report" prints one line per topic
// ("topic=.. first_ns=.. last_ns=.. count=.. p50_us=.. p99_us=.. max_us=..") then "end", and
// starts counting afresh; "quit" ends it.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ros/ros.h>
#include <tessel_msgs/TesselFrame.h>

#include "bench_common.hpp"
#include "peer_commands.hpp"

namespace {

using namespace tessel;

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "bench_frame_subscriber",
            ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  const auto arguments = bench::parse_peer_arguments(argc, argv, 1'000'000);

  ros::NodeHandle node;
  std::vector<std::unique_ptr<bench::TopicRecord>> records;
  std::vector<ros::Subscriber> subscribers;
  for (const auto& name : arguments.topics) {
    auto& record = *records.emplace_back(std::make_unique<bench::TopicRecord>());
    record.name = name;
    record.latencies_ns.reserve(1 << 20);
    subscribers.push_back(node.subscribe<tessel_msgs::TesselFrame>(
        name, arguments.queue,
        [&record](const tessel_msgs::TesselFrame::ConstPtr& frame) {
          const std::int64_t now = bench::monotonic_ns();
          std::lock_guard lock(record.mutex);
          if (record.first_ns == 0) record.first_ns = now;
          record.last_ns = now;
          record.latencies_ns.push_back(now - bench::get_stamp(frame->data.data()));
          const std::uint32_t id = std::uint32_t{frame->id_c} << 24 | std::uint32_t{frame->id_t} << 16 |
                                   std::uint32_t{frame->id_n} << 8 | frame->id_f;
          record.note_sequence(id & 0xFFFFFF);
        },
        ros::VoidConstPtr(), ros::TransportHints().tcpNoDelay()));
  }
  std::printf("subscribed\n");
  std::fflush(stdout);

  ros::AsyncSpinner spinner(1);
  spinner.start();

  bench::serve_commands(
      [&] {
        return std::all_of(subscribers.begin(), subscribers.end(),
                           [](const ros::Subscriber& subscriber) { return subscriber.getNumPublishers() > 0; });
      },
      [&](const std::string& line) {
        if (line == "report") bench::report_topics(records);
      },
      ros::ok);
  return 0;
}
