// Frames per second through one hub WebSocket, each direction on its own: the
// hub writes (or reads) small binary frames as fast as it can while the node
// receives on its main context or sends from its workers, as the bridge does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "connection_test_hub.hpp"
#include "hub/connection.hpp"

namespace tessel::hub {
namespace {

using namespace testing;

/// A 24-byte frame as the hub sends them: id, 8 data bytes, ext_id, receive time.
CanBridgeMessage sample_frame() {
  OrvStdCanMsg frame;
  frame.id = 0x01020304;
  frame.data = {1, 2, 3, 4, 5, 6, 7, 8};
  frame.ext_id = true;
  frame.receive_time = MonotonicClock{123456};
  return CanBridgeMessage{frame};
}

struct Link {
  explicit Link(TestHub::Session session) : hub(std::move(session)), urls(*build_hub_urls(hub.address())) {
    auto open = node.on_main(open_hub_socket(node.workers, urls.socket, log));
    halves.emplace(get_within(open, std::chrono::seconds(5)));
  }
  RecordingLogger log;
  TestHub hub;
  HubUrls urls;
  NodeContexts node;
  std::optional<std::pair<HubSender, HubReceiver>> halves;
};

void receive_frames(benchmark::State& state) {
  const auto bytes = encode_bridge_message(sample_frame());
  std::atomic<bool> stop{false};
  Link link([&](tcp::socket socket) -> net::awaitable<void> {
    Request request;
    auto ws = co_await accept_websocket(std::move(socket), request);
    ws.binary(true);
    while (!stop) co_await ws.async_write(net::buffer(bytes), net::use_awaitable);
  });

  // Named, so that the coroutine's captures outlive the statement that starts it.
  auto bridge_loop = [&]() -> net::awaitable<bool> {
    for (auto _ : state) {
      auto item = co_await receive_from_hub(link.halves->second);
      if (item.kind != HubItem::Kind::Binary) co_return false;
      benchmark::DoNotOptimize(item.payload.data());
    }
    co_return true;
  };
  auto run = link.node.on_main(bridge_loop());
  if (!get_within(run, std::chrono::minutes(5))) state.SkipWithError("the link ended");
  stop = true;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(receive_frames)->UseRealTime();

void send_frames(benchmark::State& state) {
  Link link([](tcp::socket socket) -> net::awaitable<void> {
    Request request;
    auto ws = co_await accept_websocket(std::move(socket), request);
    boost::beast::flat_buffer buffer;
    while (true) {
      co_await ws.async_read(buffer, net::use_awaitable);
      buffer.consume(buffer.size());
    }
  });
  const auto message = sample_frame();

  auto sending_task = [&]() -> net::awaitable<bool> {
    for (auto _ : state) {
      if (!(co_await send_to_hub(link.halves->first, message)).ok()) co_return false;
    }
    co_return true;
  };
  auto run = link.node.on_workers(sending_task());
  if (!get_within(run, std::chrono::minutes(5))) state.SkipWithError("a send failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(send_frames)->UseRealTime();

}  // namespace
}  // namespace tessel::hub

BENCHMARK_MAIN();
