// The ROS 1 adapter: the core's ports (bridge/ports.hpp) over roscpp. The send
// topic's subscription is the frame source, one TesselFrame publisher per channel
// the frame sink, /diagnostics the status sink. start_node must have run.
#pragma once

#include <memory>
#include <string>

#include "bridge/ports.hpp"
#include "node/run.hpp"
#include "ros1/node.hpp"
#include "startup/runtime.hpp"

namespace tessel::ros1 {

class Ros1Adapter final : public bridge::Adapter {
 public:
  /// Every publisher and the send subscription hold `queue_size` frames.
  explicit Ros1Adapter(std::uint32_t queue_size = kRosQueueSize) : queue_size_(queue_size) {}
  Result<std::unique_ptr<bridge::FrameSource>, bridge::PortError> open_frame_source() override;
  Result<std::unique_ptr<bridge::FrameSink>, bridge::PortError> open_frame_sink() override;
  Result<std::unique_ptr<bridge::StatusSink>, bridge::PortError> open_status_sink() override;
  std::string node_name() const override;

 private:
  std::uint32_t queue_size_;
};

/// The ROS 1 side of the node, for node::run_node: starts roscpp under the node's
/// name with the process's arguments, reads its parameters, starts the master
/// watch, and hands over the settings, the ROS logger (console and /rosout) and
/// the adapter. May wait on the master.
Result<node::NodeParts, node::StartFailure> start_ros1_node(Runtime& runtime, const CommandLine& command_line);

}  // namespace tessel::ros1
