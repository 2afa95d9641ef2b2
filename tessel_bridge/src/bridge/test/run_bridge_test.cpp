// run_bridge against a hub on a real socket, with an adapter that records: the
// core says why the link ended and leaves the process alone, whichever thread
// finds the end (the loop, the watchdog, the sending task).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "bridge/loop.hpp"
#include "bridge/send_queue.hpp"
#include "hub/schema.hpp"
#include "hub/test/connection_test_hub.hpp"

namespace tessel::bridge {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using hub::testing::NodeContexts;
using hub::testing::read_request_head;
using hub::testing::server_frame;
using hub::testing::tcp;
using hub::testing::TestHub;
using hub::testing::upgrade_reply;

net::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(net::use_awaitable);
}

std::string binary_frame(std::uint32_t id) {
  hub::OrvStdCanMsg frame;
  frame.id = id;
  frame.ext_id = true;
  frame.data = {1, 2};
  const auto encoded = hub::encode_bridge_message({frame});
  return server_frame(0x82, std::string(encoded.begin(), encoded.end()));
}

/// The hub's answer to /info: a 200 with an encoded Info.
std::string info_reply() {
  const auto info = hub::encode_info(hub::Info{});
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(info.size()) + "\r\n\r\n" +
         std::string(info.begin(), info.end());
}

/// Waits until `done()` holds; false after `limit`.
template <class Done>
bool wait_until(Done done, std::chrono::steady_clock::duration limit = 5s) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/// A hub that answers /info and the upgrade, then writes `frames` (raw WebSocket
/// frames) and waits `then_wait` before it hangs up.
TestHub::Session hub_session(std::string frames, std::chrono::steady_clock::duration then_wait) {
  return [frames, then_wait](tcp::socket socket) -> net::awaitable<void> {
    const std::string head = co_await read_request_head(socket);
    if (head.starts_with("GET /info ")) {
      co_await net::async_write(socket, net::buffer(info_reply()), net::use_awaitable);
      co_return;
    }
    co_await net::async_write(socket, net::buffer(upgrade_reply(head) + frames), net::use_awaitable);
    co_await sleep_for(then_wait);
    // What the node wrote is read before the hub hangs up: unread bytes would make
    // the hang-up a reset.
    char discard[256];
    boost::system::error_code ignored;
    while (socket.available(ignored) > 0) {
      (void)socket.read_some(net::buffer(discard), ignored);
    }
  };
}

class RecordingAdapter final : public Adapter {
 public:
  struct Sink final : FrameSink {
    explicit Sink(RecordingAdapter& owner) : owner(owner) {}
    Result<Ok, PortError> publish(std::size_t channel, const CanFrame& frame) override {
      if (owner.publish_fails) return Err{PortError{"RosError(\"publisher gone\")"}};
      std::lock_guard lock(owner.mutex);
      owner.published.emplace_back(channel, frame.id.bits());
      return Ok{};
    }
    RecordingAdapter& owner;
  };
  struct NoStatuses final : StatusSink {
    Result<Ok, PortError> publish(std::span<const StatusReport>) override { return Ok{}; }
  };

  Result<std::unique_ptr<FrameSource>, PortError> open_frame_source() override {
    auto queue = std::make_unique<SendQueue>();
    producer = queue->producer();
    return std::unique_ptr<FrameSource>(std::move(queue));
  }
  Result<std::unique_ptr<FrameSink>, PortError> open_frame_sink() override {
    return std::unique_ptr<FrameSink>(std::make_unique<Sink>(*this));
  }
  Result<std::unique_ptr<StatusSink>, PortError> open_status_sink() override {
    return std::unique_ptr<StatusSink>(std::make_unique<NoStatuses>());
  }
  std::string node_name() const override { return "/test_bridge"; }

  bool publish_fails = false;
  std::shared_ptr<SendQueue::Producer> producer;
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::uint32_t>> published;
};

/// What the bridge's tasks refer to until the contexts that run them are gone:
/// declare it before the hub and the contexts.
struct BridgeParts {
  RecordingAdapter adapter;
  hub::testing::RecordingLogger log;
  LinkParts parts;
};

template <class Job>
void run_on(net::io_context& context, Job job) {
  std::promise<void> done;
  net::post(context, [&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

/// Lets go of the link's socket and timers on their own threads while the
/// contexts still run (in the node the process ends with them): declare it after
/// the contexts.
struct LetGoOnTheirThreads {
  BridgeParts& bridge;
  NodeContexts& node;
  ~LetGoOnTheirThreads() {
    bridge.adapter.producer.reset();  // the sending task ends with its queue
    run_on(node.main, [this] { bridge.parts.receiver.reset(); });
    run_on(node.workers, [this] {
      bridge.parts.watchdog.reset();
      bridge.parts.sender.next.reset();
    });
  }
};

std::future<std::optional<LinkEnd>> start_bridge(BridgeParts& bridge, TestHub& hub, NodeContexts& node) {
  return node.on_main(run_bridge(Executors{node.main, node.workers, node.workers, node.workers},
                                 HubSettings{hub.address(), false}, bridge.adapter, bridge.log, bridge.parts));
}

/// Runs the bridge against `hub` and gives why it ended; fails the test when it
/// has not ended within `limit`.
LinkEnd run_against(BridgeParts& bridge, TestHub& hub, NodeContexts& node, std::chrono::steady_clock::duration limit) {
  auto run = start_bridge(bridge, hub, node);
  return hub::testing::get_within(run, limit);
}

TEST(RunBridge, SaysWhyTheLinkEndedInsteadOfEndingTheProcess) {
  struct Case {
    const char* name;
    std::string frames;
    std::chrono::steady_clock::duration then_wait;
    std::size_t link_end;  // the LinkEnd member
  };
  const std::vector<Case> cases = {
      // The hub hangs up after its frames: the stream's end.
      {"closed", binary_frame(0x01000001) + server_frame(0x88, "\x03\xE8"), 200ms, 0},
      // The connection drops without a close: the receive fails.
      {"dropped", binary_frame(0x01000001), 0ms, 1},
      // The hub says nothing for longer than 3 s: the watchdog drops the link.
      {"silent", binary_frame(0x01000001), 10s, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeParts bridge;
    TestHub hub(hub_session(c.frames, c.then_wait));
    NodeContexts node;
    LetGoOnTheirThreads let_go{bridge, node};
    const LinkEnd end = run_against(bridge, hub, node, 8s);
    EXPECT_EQ(end.index(), c.link_end);
    std::lock_guard lock(bridge.adapter.mutex);
    // The frame before the end was relayed, on tsl_all and its channel.
    EXPECT_EQ(bridge.adapter.published,
              (std::vector<std::pair<std::size_t, std::uint32_t>>{{0, 0x01000001}, {1, 0x01000001}}));
  }
}

// With reconnect, a lost link is opened again and frames go on on the same
// endpoints; what ends the bridge then is only a fatal failure.
TEST(RunBridge, OpensALostLinkAgainAndRelaysOnTheSameEndpoints) {
  std::atomic<int> links{0};
  BridgeParts bridge;
  TestHub hub([&links](tcp::socket socket) -> net::awaitable<void> {
    const std::string head = co_await read_request_head(socket);
    if (head.starts_with("GET /info ")) {
      co_await net::async_write(socket, net::buffer(info_reply()), net::use_awaitable);
      co_return;
    }
    // The first link drops after one frame; the second stays.
    const bool first = ++links == 1;
    co_await net::async_write(socket, net::buffer(upgrade_reply(head) + binary_frame(first ? 0x01000001 : 0x02000002)),
                              net::use_awaitable);
    if (!first) co_await sleep_for(2s);
  });
  NodeContexts node;
  LetGoOnTheirThreads let_go{bridge, node};
  auto run =
      node.on_main(run_bridge(Executors{node.main, node.workers, node.workers, node.workers},
                              HubSettings{hub.address(), false, true}, bridge.adapter, bridge.log, bridge.parts));
  const auto relayed = [&bridge] {
    std::lock_guard lock(bridge.adapter.mutex);
    return bridge.adapter.published.size() == 4;
  };
  ASSERT_TRUE(wait_until(relayed));
  {
    std::lock_guard lock(bridge.adapter.mutex);
    EXPECT_EQ(bridge.adapter.published, (std::vector<std::pair<std::size_t, std::uint32_t>>{
                                            {0, 0x01000001}, {1, 0x01000001}, {0, 0x02000002}, {2, 0x02000002}}));
  }
  EXPECT_EQ(links.load(), 2);
  const auto lines = bridge.log.texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::pair{LogLevel::Warn, std::string("Lost the link to CAN HUB (the connection broke); "
                                                            "connecting again")}),
            lines.end());
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "a lost link ended the bridge";

  // Only what the bridge cannot go on without ends it.
  bridge.adapter.producer.reset();
  const LinkEnd end = hub::testing::get_within(run, 5s);
  EXPECT_TRUE(std::holds_alternative<FatalFailure>(end));
}

// While the link is down the statuses say so, and frames for the hub are
// dropped and counted.
TEST(RunBridge, CountsFramesForTheHubWhileItsLinkIsDown) {
  std::atomic<int> info_queries{0};
  BridgeParts bridge;
  TestHub hub([&info_queries](tcp::socket socket) -> net::awaitable<void> {
    const std::string head = co_await read_request_head(socket);
    if (head.starts_with("GET /info ")) {
      // The hub answers once; then it is away.
      const std::string reply =
          ++info_queries == 1 ? info_reply() : "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
      co_await net::async_write(socket, net::buffer(reply), net::use_awaitable);
      co_return;
    }
    co_await net::async_write(socket, net::buffer(upgrade_reply(head) + binary_frame(0x01000001)), net::use_awaitable);
  });
  NodeContexts node;
  LetGoOnTheirThreads let_go{bridge, node};
  auto run =
      node.on_main(run_bridge(Executors{node.main, node.workers, node.workers, node.workers},
                              HubSettings{hub.address(), false, true}, bridge.adapter, bridge.log, bridge.parts));
  const auto state = [&bridge] { return bridge.parts.board.describe({}).state; };
  ASSERT_TRUE(wait_until([&] { return info_queries.load() >= 2 && bridge.adapter.producer; }));
  EXPECT_EQ(state(), LinkState::Reconnecting);
  CanFrame frame;
  frame.len = 1;
  bridge.adapter.producer->offer(frame);
  bridge.adapter.producer->offer(frame);
  const auto dropped = [&bridge] {
    return take_snapshot(bridge.parts.hub_items, bridge.parts.sends, 0)["dropped_link_down"];
  };
  ASSERT_TRUE(wait_until([&] { return dropped() >= 2; }));
  EXPECT_EQ(take_snapshot(bridge.parts.hub_items, bridge.parts.sends, 0)["sent"], 0u);
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
}

TEST(RunBridge, GivesAFailedPublishAsAFatalFailureWithItsCause) {
  BridgeParts bridge;
  bridge.adapter.publish_fails = true;
  TestHub hub(hub_session(binary_frame(0x01000001), 10s));
  NodeContexts node;
  LetGoOnTheirThreads let_go{bridge, node};
  const LinkEnd end = run_against(bridge, hub, node, 5s);
  const auto* failure = std::get_if<FatalFailure>(&end);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, FatalFailure::Kind::Unexpected);
  EXPECT_EQ(failure->debug, "RosError(\"publisher gone\")");
}

TEST(RunBridge, GivesAnEndedSendQueueAsAFatalFailureFromTheSendingThread) {
  BridgeParts bridge;
  TestHub hub(hub_session("", 10s));
  NodeContexts node;
  LetGoOnTheirThreads let_go{bridge, node};
  auto run = start_bridge(bridge, hub, node);
  RecordingAdapter& adapter = bridge.adapter;
  // Once the send topic exists the link is open: drop the queue's producer, which a
  // running middleware never does.
  ASSERT_TRUE(wait_until([&] { return adapter.producer != nullptr; }));
  adapter.producer.reset();
  const LinkEnd end = hub::testing::get_within(run, 5s);
  const auto* failure = std::get_if<FatalFailure>(&end);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, FatalFailure::Kind::Missing);
}

TEST(RunBridge, GivesAHubThatDoesNotAnswerInfoAsTheHubInfoFailure) {
  BridgeParts bridge;
  TestHub hub([](tcp::socket socket) -> net::awaitable<void> {
    (void)co_await read_request_head(socket);
    const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    co_await net::async_write(socket, net::buffer(reply), net::use_awaitable);
  });
  NodeContexts node;
  LetGoOnTheirThreads let_go{bridge, node};
  const LinkEnd end = run_against(bridge, hub, node, 5s);
  const auto* failure = std::get_if<FatalFailure>(&end);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, FatalFailure::Kind::HubInfo);
  EXPECT_EQ(failure->debug, "HTTP 404 Not Found");
}

}  // namespace
}  // namespace tessel::bridge
