// The node start and parameter read over roscpp, and the layer's error value.
// Both calls may wait on the ROS master: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "node/settings.hpp"

namespace tessel::ros1 {

inline constexpr std::string_view kNodeName = "tessel_bridge";
inline constexpr std::string_view kHubAddressParam = "can_hub_addr";
inline constexpr std::string_view kWaitForHubParam = "wait_for_hub";
inline constexpr std::string_view kReconnectParam = "reconnect";
inline constexpr std::string_view kQueueSizeParam = "queue_size";
/// roscpp's queue size of every publisher and subscription of the layer.
inline constexpr std::uint32_t kRosQueueSize = 5;

struct RosInterfaceError {
  /// RefusedParameter: a parameter the node refuses at start; `text` is the line that says why.
  enum class Kind { RosError, ParameterNotFound, EmptyParameter, RefusedParameter };
  Kind kind = Kind::RosError;
  std::string text;

  static RosInterfaceError ros_error(std::string text) { return {Kind::RosError, std::move(text)}; }
  static RosInterfaceError parameter_not_found(std::string name) { return {Kind::ParameterNotFound, std::move(name)}; }
  static RosInterfaceError empty_parameter(std::string name) { return {Kind::EmptyParameter, std::move(name)}; }
  static RosInterfaceError refused_parameter(std::string line) { return {Kind::RefusedParameter, std::move(line)}; }

  /// RosError("...") / ParameterNotFound("can_hub_addr") / EmptyParameter("can_hub_addr"),
  /// the text escaped as a quoted string literal; a refused parameter's line as it is.
  std::string debug() const;

  friend bool operator==(const RosInterfaceError&, const RosInterfaceError&) = default;
};

/// The process's own arguments, handed to roscpp for its remappings
/// (__name:=, __ns:=, __master:=, topic remaps).
struct CommandLine {
  std::vector<std::string> args;  ///< argv[0] included

  static CommandLine from_main(int argc, const char* const* argv) { return {{argv, argv + argc}}; }
};

/// Starts roscpp under `node_name` (once per process; roscpp's SIGINT handling
/// off; gives up with RosError within a few seconds when no master answers). A
/// later call does nothing.
[[nodiscard]] Result<Ok, RosInterfaceError> start_node(std::string_view node_name, const CommandLine& command_line);

/// Reads the parameters of the started node: the hub address from the private
/// ~can_hub_addr when it is set, else "/" + node_name + "/can_hub_addr"
/// (EmptyParameter when it is empty or only white space, which would otherwise name
/// a host made of the URL's path; RefusedParameter when it is not HOST[:PORT], see
/// node/settings.hpp); the private booleans ~wait_for_hub and ~reconnect, false when
/// not set; the private integer ~queue_size (1 or more), 5 when not set.
[[nodiscard]] Result<node::NodeSettings, RosInterfaceError> read_node_parameters(std::string_view node_name);

/// Reads "/" + node_name + "/" + param_name as a string: hasParam, then getParam.
[[nodiscard]] Result<std::string, RosInterfaceError> read_string_param(std::string_view node_name,
                                                                       std::string_view param_name);

}  // namespace tessel::ros1
