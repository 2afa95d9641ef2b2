// How the node leaves the ROS graph. The master may ask the node to shut down
// (`rosnode kill`, or another node registering under the same name): the process
// then ends as on a termination signal, so that a supervisor sees it go and the
// new instance gets the hub. On every exit, the node's publishers, subscriptions
// and services are unregistered from the master, so that `rostopic info` and
// `rosnode list` no longer show a dead node.
#pragma once

#include <chrono>

namespace tessel::ros1 {

/// The longest an exit waits for the master to take the unregistrations.
inline constexpr std::chrono::milliseconds kUnregisterLimit{500};

/// Takes over roscpp's answer to the master's shutdown request and registers the
/// unregistration as an at_quick_exit handler. Call once, after ros::init and
/// before ros::start (roscpp then keeps this answer instead of binding its own).
void install_graph_departure();

}  // namespace tessel::ros1
