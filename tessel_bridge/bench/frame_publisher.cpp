// A plain roscpp publisher for the end-to-end benchmark. With the receive topics
// it is the ceiling: the same two messages per frame, with the same queue size,
// as the node publishes, but with no hub in between. With the send topic it
// offers the node its load from the ROS side.
//
//   bench_frame_publisher [--queue N] [--send-at-start RATE COUNT] TOPIC...
//
// Advertises TesselFrame on each topic (queue 5 unless told) and prints "ready"
// once every topic has a subscriber connected. With --send-at-start it first
// sends like "send RATE COUNT 1" right after advertising, subscribers or not:
// the ceiling of the node's start-up figure. On standard input:
//   send RATE COUNT CHANNEL   COUNT frames at RATE frames/s (0: as fast as it can),
//                             each published once on every topic, in order;
//                             prints "sent frames=.. start_ns=.. seconds=.. rate=.."
//   quit
// Each frame's data bytes carry its CLOCK_MONOTONIC time just before its publish.

#include <cstdio>
#include <string>
#include <vector>

#include <ros/ros.h>
#include <tessel_msgs/TesselFrame.h>

#include "bench_common.hpp"
#include "peer_commands.hpp"

namespace {

using namespace tessel;

void send(std::vector<ros::Publisher>& publishers, double rate, std::uint64_t count, std::uint8_t channel) {
  tessel_msgs::TesselFrame frame;
  frame.id_c = channel;
  frame.len = 8;
  bench::Pacer pacer(rate, count, 64);
  pacer.run([&](std::uint64_t first, std::uint64_t n) {
    for (std::uint64_t seq = first; seq < first + n; ++seq) {
      frame.id_t = static_cast<std::uint8_t>(seq >> 16);
      frame.id_n = static_cast<std::uint8_t>(seq >> 8);
      frame.id_f = static_cast<std::uint8_t>(seq);
      bench::put_stamp(frame.data.data(), bench::monotonic_ns());
      frame.time = ros::Time::now();
      for (auto& publisher : publishers) publisher.publish(frame);
    }
  });
  std::printf("sent frames=%llu start_ns=%lld seconds=%.3f rate=%.0f\n", static_cast<unsigned long long>(count),
              static_cast<long long>(pacer.start_ns()), pacer.elapsed_s(),
              pacer.elapsed_s() > 0 ? static_cast<double>(count) / pacer.elapsed_s() : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "bench_frame_publisher", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  const auto arguments = bench::parse_peer_arguments(argc, argv, 5);

  ros::NodeHandle node;
  std::vector<ros::Publisher> publishers;
  for (const auto& name : arguments.topics) {
    publishers.push_back(node.advertise<tessel_msgs::TesselFrame>(name, arguments.queue));
  }
  ros::AsyncSpinner spinner(1);
  spinner.start();
  if (arguments.start_count > 0) send(publishers, arguments.start_rate, arguments.start_count, 1);

  bench::serve_commands(
      [&] {
        return std::all_of(publishers.begin(), publishers.end(),
                           [](const ros::Publisher& publisher) { return publisher.getNumSubscribers() > 0; });
      },
      [&](const std::string& text) {
        if (const auto command = bench::parse_send_command(text)) {
          send(publishers, command->rate, command->count, command->channel);
        }
      },
      ros::ok);
  return 0;
}
