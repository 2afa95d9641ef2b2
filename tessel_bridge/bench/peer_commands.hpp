// The stdin commands shared by the benchmark's peers, roscpp and DDS alike: the
// command loop, "send RATE COUNT CHANNEL" and the subscribers' "report".
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.hpp"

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

/// The DDS peers run until "quit" or the end of input alone.
inline bool until_quit() { return true; }

/// The command loop of the bench peers: prints "ready" once `connected()` holds,
/// then hands each line read from standard input to `on_line` until "quit", the
/// end of input, or `keep_going()` turning false (ros::ok for the roscpp peers).
/// Polls every 10 ms so that readiness is seen without input.
template <class Connected, class OnLine>
void serve_commands(Connected connected, OnLine on_line, bool (*keep_going)() = until_quit) {
  bool announced_ready = false;
  std::string pending;
  while (keep_going()) {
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

/// "send RATE COUNT CHANNEL": COUNT frames at RATE frames/s on CHANNEL (1 unless given).
struct SendCommand {
  double rate;
  std::uint64_t count;
  std::uint8_t channel;
};

/// The publishers' command, or nothing for any other line.
inline std::optional<SendCommand> parse_send_command(const std::string& text) {
  std::istringstream line(text);
  std::string verb;
  line >> verb;
  if (verb != "send") return std::nullopt;
  double rate = 0;
  std::uint64_t count = 0;
  unsigned channel = 1;
  line >> rate >> count >> channel;
  return SendCommand{rate, count, static_cast<std::uint8_t>(channel)};
}

/// A subscriber's arrivals on one topic since its last report; the receiving
/// thread appends under `mutex`.
struct TopicRecord {
  std::string name;
  std::mutex mutex;
  std::int64_t first_ns = 0;
  std::int64_t last_ns = 0;
  std::vector<std::int64_t> latencies_ns;
  // Frames whose sequence number is not above the one before (a reordering or a
  // repeat); kept by the subscribers that call note_sequence.
  std::int64_t last_seq = -1;
  std::uint64_t out_of_order = 0;

  /// Called under `mutex` with each frame's sequence number, in arrival order.
  void note_sequence(std::int64_t seq) {
    if (seq <= last_seq) ++out_of_order;
    last_seq = seq;
  }
};

/// The subscribers' "report": one line per topic ("topic=.. first_ns=.. last_ns=..
/// out_of_order=.. count=.. p50_us=.. p99_us=.. max_us=..") then "end"; every topic starts afresh.
/// `records` holds pointers to TopicRecord or to a record derived from it.
template <class Records>
void report_topics(Records& records) {
  for (auto& record : records) {
    std::vector<std::int64_t> taken;
    std::int64_t first = 0, last = 0;
    std::uint64_t out_of_order = 0;
    {
      std::lock_guard lock(record->mutex);
      taken.swap(record->latencies_ns);
      first = record->first_ns;
      last = record->last_ns;
      out_of_order = record->out_of_order;
      record->first_ns = record->last_ns = 0;
      record->last_seq = -1;
      record->out_of_order = 0;
      record->latencies_ns.reserve(1 << 20);
    }
    std::printf("topic=%s first_ns=%lld last_ns=%lld out_of_order=%llu %s\n", record->name.c_str(),
                static_cast<long long>(first), static_cast<long long>(last),
                static_cast<unsigned long long>(out_of_order), summarise(taken).c_str());
  }
  std::printf("end\n");
  std::fflush(stdout);
}

}  // namespace tessel::bench
