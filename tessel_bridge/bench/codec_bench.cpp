// The hub codec beside libprotobuf on the per-frame path: decoding a typical
// received frame and encoding a typical outgoing one, from the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "can_bridge.pb.h"
#include "hub/schema.hpp"

namespace {

namespace pb = ::tessel::can_bridge;
using tessel::hub::CanBridgeMessage;
using tessel::hub::MonotonicClock;
using tessel::hub::OrvStdCanMsg;

// What the hub sends for an extended frame of 8 bytes: 28 bytes on the wire.
const CanBridgeMessage kReceived{OrvStdCanMsg{
    .id = 0x0A0B0C0D, .data = {1, 2, 3, 4, 5, 6, 7, 8}, .ext_id = true, .receive_time = MonotonicClock{123'456'789}}};
// What the node sends: no receive_time.
const CanBridgeMessage kOutgoing{OrvStdCanMsg{.id = 0x0A0B0C0D, .data = {1, 2, 3, 4, 5, 6, 7, 8}, .ext_id = true}};

const std::vector<std::uint8_t> kReceivedBytes = tessel::hub::encode_bridge_message(kReceived);

pb::CanBridgeMessage reference_of(const CanBridgeMessage& message) {
  pb::CanBridgeMessage out;
  const auto bytes = tessel::hub::encode_bridge_message(message);
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) std::abort();
  return out;
}

void decode_typical_frame_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = tessel::hub::decode_bridge_message(kReceivedBytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(decode_typical_frame_ours);

// A fresh message per frame, as the node would need one per received frame.
void decode_typical_frame_libprotobuf(benchmark::State& state) {
  for (auto _ : state) {
    pb::CanBridgeMessage parsed;
    if (!parsed.ParseFromArray(kReceivedBytes.data(), static_cast<int>(kReceivedBytes.size()))) std::abort();
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(decode_typical_frame_libprotobuf);

// libprotobuf's best case: one message reused, its allocations kept.
void decode_typical_frame_libprotobuf_reused(benchmark::State& state) {
  pb::CanBridgeMessage parsed;
  for (auto _ : state) {
    if (!parsed.ParseFromArray(kReceivedBytes.data(), static_cast<int>(kReceivedBytes.size()))) std::abort();
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(decode_typical_frame_libprotobuf_reused);

void encode_outgoing_frame_ours(benchmark::State& state) {
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    tessel::hub::encode_bridge_message_into(kOutgoing, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(encode_outgoing_frame_ours);

void encode_outgoing_frame_ours_fresh_buffer(benchmark::State& state) {
  for (auto _ : state) {
    auto out = tessel::hub::encode_bridge_message(kOutgoing);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(encode_outgoing_frame_ours_fresh_buffer);

void encode_outgoing_frame_libprotobuf(benchmark::State& state) {
  const pb::CanBridgeMessage message = reference_of(kOutgoing);
  std::string out;
  for (auto _ : state) {
    out.clear();
    message.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(encode_outgoing_frame_libprotobuf);

}  // namespace

BENCHMARK_MAIN();
