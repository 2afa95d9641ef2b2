// The stdin command loop shared by the benchmark's roscpp peers.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <ros/init.h>

namespace tessel::bench {

/// The peers' command line: topic names, "--queue N" for the ROS queue size, and
/// for the publisher "--send-at-start RATE COUNT" to start sending once advertised.
struct PeerArguments {
  std::uint32_t queue;
  std::vector<std::string> topics;
  double start_rate = 0;
  std::uint64_t start_count = 0;
};

inline PeerArguments parse_peer_arguments(int argc, char** argv, std::uint32_t default_queue) {
  PeerArguments parsed{default_queue, {}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--queue" && i + 1 < argc) {
      parsed.queue = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else if (arg == "--send-at-start" && i + 2 < argc) {
      parsed.start_rate = std::stod(argv[++i]);
      parsed.start_count = std::stoull(argv[++i]);
    } else {
      parsed.topics.push_back(arg);
    }
  }
  return parsed;
}

/// The command loop of the bench peers: prints "ready" once `connected()` holds,
/// then hands each line read from standard input to `on_line` until "quit" or the
/// end of input. Polls every 10 ms so that readiness is seen without input.
template <class Connected, class OnLine>
void serve_commands(Connected connected, OnLine on_line) {
  bool announced_ready = false;
  std::string pending;
  while (ros::ok()) {
    if (!announced_ready && connected()) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced_ready = true;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 10) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) return;
    pending.append(chunk, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "quit") return;
      on_line(line);
    }
  }
}

}  // namespace tessel::bench
