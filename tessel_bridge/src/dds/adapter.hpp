// The bridge on the ROS 2 wire: the core's ports over Cyclone DDS, with no ROS
// library. Fourteen channel writers (FrameSink), the send topic's reader feeding
// the core's queue of five from Cyclone's listener thread (FrameSource), and the
// statuses as diagnostic_msgs/msg/DiagnosticArray on /diagnostics (StatusSink).
#pragma once

#include <memory>
#include <string>

#include <dds/dds.h>

#include "base/result.hpp"
#include "bridge/ports.hpp"
#include "dds/settings.hpp"
#include "node/run.hpp"

namespace tessel::dds {

class Node;

class DdsAdapter final : public bridge::Adapter {
 public:
  /// Joins the settings' DDS domain as the node, before any endpoint exists.
  static Result<std::unique_ptr<DdsAdapter>, bridge::PortError> create(const DdsSettings& settings);
  ~DdsAdapter() override;

  Result<std::unique_ptr<bridge::FrameSource>, bridge::PortError> open_frame_source() override;
  Result<std::unique_ptr<bridge::FrameSink>, bridge::PortError> open_frame_sink() override;
  Result<std::unique_ptr<bridge::StatusSink>, bridge::PortError> open_status_sink() override;
  std::string node_name() const override { return settings_.fully_qualified_name(); }

  /// The participant, for probes that look at what peers see of it.
  dds_entity_t participant() const;

 private:
  DdsAdapter(DdsSettings settings, std::shared_ptr<Node> node);
  DdsSettings settings_;
  std::shared_ptr<Node> node_;
};

/// The DDS side of the node, for node::run_node: joins the domain as the node and
/// hands over the settings, the console logger and the adapter.
Result<node::NodeParts, node::StartFailure> start_dds_node(const DdsSettings& settings);

/// The history depth of /diagnostics, as the ROS 1 side's queue.
inline constexpr std::uint32_t kDiagnosticsDepth = 10;

}  // namespace tessel::dds
