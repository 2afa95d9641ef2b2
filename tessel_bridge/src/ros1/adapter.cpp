#include "ros1/adapter.hpp"

#include <utility>
#include <vector>

#include "ros1/console_logger.hpp"
#include "ros1/diagnostics.hpp"
#include "ros1/frame.hpp"
#include "ros1/master_watch.hpp"
#include "ros1/publisher.hpp"
#include "ros1/subscriber.hpp"
#include "ros1/topic_names.hpp"

namespace tessel::ros1 {
namespace {

bridge::PortError port_error(const RosInterfaceError& error) { return {error.debug()}; }

class ChannelPublishers final : public bridge::FrameSink {
 public:
  explicit ChannelPublishers(std::vector<FramePublisher> publishers) : publishers_(std::move(publishers)) {}

  // A fresh conversion per topic: each copy carries its own wall-clock reading.
  Result<Ok, bridge::PortError> publish(std::size_t channel, const bridge::CanFrame& frame) override {
    if (auto published = ros1::publish(publishers_[channel], to_tessel_frame(frame)); !published) {
      return Err{port_error(published.error())};
    }
    return Ok{};
  }

  // One conversion and one encoding for both topics: the copies then share their
  // wall-clock reading as well.
  Result<Ok, bridge::PortError> publish_on_all_and(std::size_t channel, const bridge::CanFrame& frame) override {
    const TesselFrame message = to_tessel_frame(frame);
    EncodedOnce encoded(encoder_, message);
    if (auto published = ros1::publish(publishers_[0], encoded); !published) {
      return Err{port_error(published.error())};
    }
    if (auto published = ros1::publish(publishers_[channel], encoded); !published) {
      return Err{port_error(published.error())};
    }
    return Ok{};
  }

 private:
  std::vector<FramePublisher> publishers_;
  FrameEncoder encoder_;
};

class DiagnosticsSink final : public bridge::StatusSink {
 public:
  explicit DiagnosticsSink(DiagnosticsPublisher publisher) : publisher_(std::move(publisher)) {}

  Result<Ok, bridge::PortError> publish(std::span<const bridge::StatusReport> reports) override {
    if (auto published = publish_diagnostics(publisher_, reports); !published) {
      return Err{port_error(published.error())};
    }
    return Ok{};
  }

 private:
  DiagnosticsPublisher publisher_;
};

}  // namespace

Result<std::unique_ptr<bridge::FrameSource>, bridge::PortError> Ros1Adapter::open_frame_source() {
  auto subscription = create_subscription(kSendTopic, queue_size_);
  if (!subscription) return Err{port_error(subscription.error())};
  return std::unique_ptr<bridge::FrameSource>(std::make_unique<FrameSubscription>(std::move(subscription).value()));
}

Result<std::unique_ptr<bridge::FrameSink>, bridge::PortError> Ros1Adapter::open_frame_sink() {
  std::vector<FramePublisher> publishers;
  publishers.reserve(kChannelCount);
  for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
    auto publisher = create_publisher(receive_topic(channel), queue_size_);
    if (!publisher) return Err{port_error(publisher.error())};
    publishers.push_back(std::move(publisher).value());
  }
  return std::unique_ptr<bridge::FrameSink>(std::make_unique<ChannelPublishers>(std::move(publishers)));
}

Result<std::unique_ptr<bridge::StatusSink>, bridge::PortError> Ros1Adapter::open_status_sink() {
  auto publisher = create_diagnostics_publisher();
  if (!publisher) return Err{port_error(publisher.error())};
  return std::unique_ptr<bridge::StatusSink>(std::make_unique<DiagnosticsSink>(std::move(publisher).value()));
}

std::string Ros1Adapter::node_name() const { return resolved_node_name(); }

Result<node::NodeParts, node::StartFailure> start_ros1_node(Runtime& runtime, const CommandLine& command_line) {
  if (auto started = start_node(kNodeName, command_line); !started) return Err{started.error().debug()};
  auto settings = read_node_parameters(kNodeName);
  if (!settings && settings.error().kind == RosInterfaceError::Kind::RefusedParameter) {
    return Err{node::StartFailure::refused_setting(std::move(settings.error().text))};
  }
  if (!settings) return Err{settings.error().debug()};
  // roscpp registers nothing again with a restarted master; the watch does.
  watch_master(runtime);
  auto adapter = std::make_unique<Ros1Adapter>(settings->queue_size);
  return node::NodeParts{std::move(settings).value(), std::make_unique<RosLogger>(), std::move(adapter)};
}

}  // namespace tessel::ros1
