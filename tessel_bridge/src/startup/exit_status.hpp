// The node's exit statuses, in one table: supervisors (roslaunch respawn,
// systemd) decide on them, and the process never ends with 0.
#pragma once

namespace tessel {

enum class NodeEnd {
  TerminationSignal,  ///< SIGINT, SIGTERM or SIGHUP
  LinkLost,           ///< the hub's stream ended or went silent: restart like after a signal
  RegistrationLost,   ///< a restarted ROS master refused the node's registrations or gave its name to another node
  FatalFailure,       ///< through the crash hook, or before it exists
  RefusedSetting,     ///< a setting refused at start: one line, no crash report
  EarlyFailure,       ///< before the crash hook exists: runtime or signal handler set-up
};

constexpr int exit_status(NodeEnd end) {
  switch (end) {
    case NodeEnd::TerminationSignal:
      return 255;
    case NodeEnd::LinkLost:
      return 255;
    case NodeEnd::RegistrationLost:
      return 255;
    case NodeEnd::FatalFailure:
      return 1;
    case NodeEnd::RefusedSetting:
      return 1;
    case NodeEnd::EarlyFailure:
      return 101;
  }
  return 1;
}

}  // namespace tessel
