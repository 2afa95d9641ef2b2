// The ROS 1 adapter: the core's ports (bridge/ports.hpp) over roscpp. The send
// topic's subscription is the frame source, one TesselFrame publisher per channel
// the frame sink, /diagnostics the status sink. start_node must have run.
#pragma once

#include <memory>
#include <string>

#include "bridge/ports.hpp"

namespace tessel::ros1 {

class Ros1Adapter final : public bridge::Adapter {
 public:
  Result<std::unique_ptr<bridge::FrameSource>, bridge::PortError> open_frame_source() override;
  Result<std::unique_ptr<bridge::FrameSink>, bridge::PortError> open_frame_sink() override;
  Result<std::unique_ptr<bridge::StatusSink>, bridge::PortError> open_status_sink() override;
  std::string node_name() const override;
};

}  // namespace tessel::ros1
