// SIGINT, SIGTERM and SIGHUP end the process with status 255. The handler only
// writes a byte into a self-pipe; a dedicated thread does the exit outside the
// handler's restricted context.
#pragma once

#include <string>

#include "base/result.hpp"
#include "startup/exit_status.hpp"

namespace tessel {

inline constexpr int kSignalExitStatus = exit_status(NodeEnd::TerminationSignal);

/// Installs the handlers (SA_RESTART, replacing earlier ones) and starts the thread.
/// The error is a debug description of what failed.
Result<Ok, std::string> install_termination_handler();

/// Ends the process as a termination signal does, from any thread (for requests
/// that arrive by other roads, such as the ROS master's). Returns at once; the
/// signal thread does the exit. Without the handler installed, exits here.
void request_termination() noexcept;

}  // namespace tessel
