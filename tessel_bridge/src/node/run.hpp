// What every program on the bridge does around the core: the start-up steps, the
// lifetime of the link's parts, and the one decision of how the process ends.
//
// An adapter hands over three things once its middleware is up (NodeParts): its
// settings, checked (settings.hpp), the logger its lines go through, and its
// ports (bridge/ports.hpp). A program's main is then:
//
//   int main(int argc, char** argv) {
//     return tessel::node::run_node([&](tessel::Runtime& runtime) { return start_my_middleware(runtime, ...); });
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/logger.hpp"
#include "base/result.hpp"
#include "bridge/link_end.hpp"
#include "bridge/ports.hpp"
#include "node/settings.hpp"
#include "startup/runtime.hpp"

namespace tessel::node {

/// What an adapter hands the node layer once its middleware is up.
struct NodeParts {
  NodeSettings settings;
  std::unique_ptr<Logger> log;             ///< where the bridge's lines go
  std::unique_ptr<bridge::Adapter> ports;  ///< the endpoints the bridge opens once the hub's link is open
};

/// Why an adapter did not start.
struct StartFailure {
  /// A fatal failure's debug description, reported after its cause (RosError("..."), DdsError("...")).
  StartFailure(std::string debug) : text(std::move(debug)) {}  // NOLINT: implicit, as the adapters' errors were strings

  /// A setting the user gave and the node refuses (settings.hpp): `line` says so,
  /// the node ends with status 1 and writes no crash report.
  static StartFailure refused_setting(std::string line) {
    StartFailure failure(std::move(line));
    failure.refused = true;
    return failure;
  }

  std::string text;
  bool refused = false;
};

/// Brings the middleware up and reads the settings, on the blocking pool: it may
/// wait (on a ROS master, on DDS discovery).
using StartAdapter = std::function<Result<NodeParts, StartFailure>(Runtime& runtime)>;

/// Runs the program and never returns: builds the runtime, installs the signal
/// handlers and the crash reporter, prints the start-up lines, starts the adapter,
/// then runs the bridge and ends the process as the link's end calls for
/// (end_process). Call it from main, before any other thread starts.
[[noreturn]] void run_node(StartAdapter start_adapter);

/// The exit decision: status 255 for a link that ended, broke or went silent (the
/// watchdog's line first), a crash report and status 1 for a failed send or a
/// fatal failure.
[[noreturn]] void end_process(const bridge::LinkEnd& end, Logger& log);

}  // namespace tessel::node
