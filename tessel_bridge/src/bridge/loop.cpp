#include "bridge/loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "base/utf8.hpp"
#include "bridge/convert.hpp"
#include "bridge/watchdog.hpp"
#include "hub/schema.hpp"
#include "hub/url.hpp"
#include "ros1/channels.hpp"
#include "ros1/publisher.hpp"
#include "ros1/subscriber.hpp"
#include "startup/exit.hpp"
#include "startup/fatal.hpp"

namespace tessel::bridge {
namespace {

namespace asio = boost::asio;
using hub::HubItem;

constexpr auto kWatchdogLimit = std::chrono::seconds(3);
// Like a termination signal: the link is gone and a supervisor should restart the node.
constexpr int kLinkLostExitStatus = 255;
// Bits 29 to 31 set: the identifier cannot be a 29-bit extended one.
constexpr std::uint32_t kFirstInvalidChannelIndex = 32;

class ChannelPublishers final : public FrameSink {
 public:
  explicit ChannelPublishers(std::vector<ros1::FramePublisher> publishers) : publishers_(std::move(publishers)) {}
  std::size_t channel_count() const override { return publishers_.size(); }
  Result<Ok, ros1::RosInterfaceError> publish(std::size_t channel, const ros1::TesselFrame& frame) override {
    return ros1::publish(publishers_[channel], frame);
  }

 private:
  std::vector<ros1::FramePublisher> publishers_;
};

void publish_or_stop(FrameSink& publishers, std::size_t channel, const hub::OrvStdCanMsg& frame) {
  // A fresh conversion per copy: each copy carries its own wall-clock reading.
  if (auto published = publishers.publish(channel, hub_frame_to_ros(frame)); !published) {
    fatal_unexpected(published.error().debug());
  }
}

Result<Ok, ErrorValue> handle_can_frame(const hub::OrvStdCanMsg& frame, FrameSink& publishers, Logger& log) {
  if (!frame.ext_id) return Ok{};
  const std::uint32_t channel = frame.id >> 24;
  if (channel >= kFirstInvalidChannelIndex) {
    TESSEL_WARN(log, "Received message with invalid id_c: " + std::to_string(channel));
    return Ok{};
  }
  if (channel >= publishers.channel_count()) return Ok{};
  publish_or_stop(publishers, 0, frame);
  publish_or_stop(publishers, channel, frame);
  return Ok{};
}

Result<Ok, ErrorValue> handle_binary(const std::vector<std::uint8_t>& payload, FrameSink& publishers, Logger& log) {
  auto decoded = hub::decode_bridge_message(payload);
  if (!decoded) {
    TESSEL_ERROR(log, "Error decoding message: " + decoded.error().debug());
    return Err{ErrorValue{decoded.error().display(), {}}};
  }
  const auto& msg = decoded.value().msg;
  if (const auto* frame = std::get_if<hub::OrvStdCanMsg>(&msg)) return handle_can_frame(*frame, publishers, log);
  if (const auto* loss = std::get_if<hub::LossIndication>(&msg)) {
    TESSEL_WARN(log, "Received loss indication: " + hub::debug_form(*loss));
    return Ok{};
  }
  TESSEL_WARN(log, "Received empty message from peer");
  return Ok{};
}

asio::awaitable<void> sending_task(hub::HubSender sender, ros1::FrameSubscription subscription, Logger& log) {
  for (;;) {
    const ros1::TesselFrame frame = co_await ros1::next_frame(subscription);
    auto converted = ros_frame_to_hub(frame);
    if (!converted) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "Refusing to send frame with id 0x%08" PRIX32
                    " and len %u: a TesselFrame carries at most 8 data bytes",
                    converted.error().id, static_cast<unsigned>(converted.error().len));
      TESSEL_WARN(log, text);
      continue;
    }
    const hub::CanBridgeMessage message{std::move(converted).value()};
    if (auto sent = co_await hub::send_to_hub(sender, message); !sent) fatal_unexpected(sent.error());
  }
}

template <class Job>
auto on_blocking_pool(Runtime& runtime, Job job) {
  return run_blocking(runtime.blocking_pool(), std::move(job));
}

}  // namespace

Result<Ok, ErrorValue> handle_hub_item(const HubItem& item, FrameSink& publishers, Logger& log) {
  switch (item.kind) {
    case HubItem::Kind::Binary:
      return handle_binary(item.payload, publishers, log);
    case HubItem::Kind::End:
      TESSEL_ERROR(log, "Received NULL message from websocket");
      return Err{ErrorValue{"Got none", {}}};
    case HubItem::Kind::Error: {
      const std::string error = escape_controls(item.text);
      TESSEL_ERROR(log, "Error receiving message from websocket: " + error);
      return Err{ErrorValue{error, {}}};
    }
    case HubItem::Kind::Text: {
      // The hub's own words, escaped: they must not drive the operator's terminal,
      // forge log lines or be cut short at a NUL.
      const std::string said = escape_controls(item.text);
      TESSEL_ERROR(log, "Peer said " + said);
      return Err{ErrorValue{said, {}}};
    }
    case HubItem::Kind::Ping:
    case HubItem::Kind::Pong:
    case HubItem::Kind::Close:
      return Ok{};
  }
  return Ok{};
}

asio::awaitable<void> run_bridge(Runtime& runtime, std::string hub_address, Logger& log) {
  auto urls = hub::build_hub_urls(hub_address);
  if (!urls) fatal_unexpected(hub::to_string(urls.error()));

  if (auto answered = co_await hub::query_hub_info(runtime.workers(), urls->info, log); !answered) {
    fatal_error(hub::kHubInfoFailureCause, answered.error().debug);
  }
  auto [sender, receiver] = co_await hub::open_hub_socket(runtime.network(), urls->socket, log);

  // The send topic exists before the first receive topic; nothing exists before the socket is open.
  auto subscription =
      co_await on_blocking_pool(runtime, [] { return ros1::create_subscription(ros1::kSendTopic); });
  if (!subscription) fatal_unexpected(subscription.error().debug());

  std::vector<ros1::FramePublisher> publishers;
  publishers.reserve(ros1::kChannelCount);
  for (std::size_t channel = 0; channel < ros1::kChannelCount; ++channel) {
    auto publisher =
        co_await on_blocking_pool(runtime, [channel] { return ros1::create_publisher(ros1::receive_topic(channel)); });
    if (!publisher) fatal_unexpected(publisher.error().debug());
    publishers.push_back(std::move(publisher).value());
  }
  ChannelPublishers sink(std::move(publishers));

  // Beside the link's reads: each frame's write then starts on the thread that runs it.
  asio::co_spawn(runtime.network(), sending_task(std::move(sender), std::move(subscription).value(), log),
                 [](std::exception_ptr error) {
                   if (error) std::rethrow_exception(error);
                 });

  LinkWatchdog watchdog(runtime.workers(), kWatchdogLimit, [&log] {
    TESSEL_ERROR(log,
                 "Did not receive anything from websocket for too long, are the cables still good? Quitting because "
                 "the connection is very likely dead.");
    exit_process(kLinkLostExitStatus);
  });

  for (;;) {
    watchdog.wait_started();
    const HubItem item = co_await hub::receive_from_hub(receiver);
    watchdog.wait_ended();
    if (auto handled = handle_hub_item(item, sink, log); !handled) {
      TESSEL_ERROR(log, "Error handling websocket message: " + full_report(handled.error()));
    }
    // Once the stream has ended every further receive gives its end at once: rather than
    // repeat the two lines without pause, end like the watchdog so a supervisor restarts us.
    if (item.kind == HubItem::Kind::End || item.kind == HubItem::Kind::Error) exit_process(kLinkLostExitStatus);
  }
}

}  // namespace tessel::bridge
