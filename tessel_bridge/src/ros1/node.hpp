// The node start and parameter read over roscpp, and the layer's error value.
// Both calls may wait on the ROS master: run them on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "startup/result.hpp"

namespace tessel::ros1 {

inline constexpr std::string_view kNodeName = "tessel_bridge";

struct RosInterfaceError {
  enum class Kind { RosError, ParameterNotFound };
  Kind kind = Kind::RosError;
  std::string text;

  /// RosError("...") / ParameterNotFound("can_hub_addr"), the text escaped as a
  /// quoted string literal.
  std::string debug() const;
};

/// Starts roscpp under `node_name` (once per process; roscpp's SIGINT handling
/// off; gives up with RosError within a few seconds when no master answers) and
/// reads the can_hub_addr parameter.
[[nodiscard]] Result<std::string, RosInterfaceError> start_node(std::string_view node_name);

/// Reads "/" + node_name + "/" + param_name as a string: hasParam, then getParam.
[[nodiscard]] Result<std::string, RosInterfaceError> read_string_param(std::string_view node_name,
                                                                     std::string_view param_name);

}  // namespace tessel::ros1
