// The /diagnostics publisher: diagnostic_msgs/DiagnosticArray on the global
// topic /diagnostics, queue 10, not latched. Its callers build the statuses as
// plain records; only this module knows the ROS message.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "bridge/ports.hpp"
#include "ros1/node.hpp"

namespace tessel::ros1 {

inline constexpr std::string_view kDiagnosticsTopic = "/diagnostics";

/// The core's statuses; their levels are those of diagnostic_msgs/DiagnosticStatus.
using DiagnosticLevel = bridge::StatusLevel;
using DiagnosticReport = bridge::StatusReport;

class DiagnosticsPublisher {
 public:
  DiagnosticsPublisher(DiagnosticsPublisher&&) noexcept;
  DiagnosticsPublisher& operator=(DiagnosticsPublisher&&) noexcept;
  ~DiagnosticsPublisher();

 private:
  struct Handle;
  explicit DiagnosticsPublisher(std::unique_ptr<Handle> handle);
  friend Result<DiagnosticsPublisher, RosInterfaceError> create_diagnostics_publisher();
  friend Result<Ok, RosInterfaceError> publish_diagnostics(DiagnosticsPublisher&, std::span<const DiagnosticReport>);
  std::unique_ptr<Handle> handle_;
};

/// Advertises /diagnostics. May wait on the master: run it on the blocking pool.
[[nodiscard]] Result<DiagnosticsPublisher, RosInterfaceError> create_diagnostics_publisher();

/// One DiagnosticArray, stamped now, with `reports` in order. Any thread.
[[nodiscard]] Result<Ok, RosInterfaceError> publish_diagnostics(DiagnosticsPublisher& publisher,
                                                                std::span<const DiagnosticReport> reports);

/// The node's resolved name, as ros::this_node::getName() gives it ("/tessel_bridge").
std::string resolved_node_name();

}  // namespace tessel::ros1
