// A roscpp subscriber for the end-to-end benchmark: subscribes to TesselFrame on
// each topic given, with TCP_NODELAY and a large queue so that every loss it sees
// is its publisher's, and times each frame at its callback against the send stamp
// in the frame's data bytes.
//
//   bench_frame_subscriber [--queue N] TOPIC...
//
// Prints "subscribed" once registered and "ready" once every topic has a publisher
// connected. On standard input: "report" prints one line per topic
// ("topic=.. first_ns=.. last_ns=.. count=.. p50_us=.. p99_us=.. max_us=..") then "end", and
// starts counting afresh; "quit" ends it.

#include <poll.h>
#include <unistd.h>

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

struct TopicRecord {
  std::string name;
  std::mutex mutex;
  std::int64_t first_ns = 0;
  std::int64_t last_ns = 0;
  std::vector<std::int64_t> latencies_ns;
};

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "bench_frame_subscriber",
            ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  const auto arguments = bench::parse_peer_arguments(argc, argv, 1'000'000);

  ros::NodeHandle node;
  std::vector<std::unique_ptr<TopicRecord>> records;
  std::vector<ros::Subscriber> subscribers;
  for (const auto& name : arguments.topics) {
    auto& record = *records.emplace_back(std::make_unique<TopicRecord>());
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
        if (line != "report") return;
        for (auto& record : records) {
          std::vector<std::int64_t> taken;
          std::int64_t first = 0, last = 0;
          {
            std::lock_guard lock(record->mutex);
            taken.swap(record->latencies_ns);
            first = record->first_ns;
            last = record->last_ns;
            record->first_ns = record->last_ns = 0;
            record->latencies_ns.reserve(1 << 20);
          }
          std::printf("topic=%s first_ns=%lld last_ns=%lld %s\n", record->name.c_str(), static_cast<long long>(first),
                      static_cast<long long>(last), bench::summarise(taken).c_str());
        }
        std::printf("end\n");
        std::fflush(stdout);
      });
  return 0;
}
