// Keeps the node on the ROS graph when the master restarts. roscpp registers a
// topic or a service once, when it is made, and a new master started at the same
// address knows nothing of them: the node would run on unseen, unreachable for new
// subscribers and publishers. Once a second a look at the master (on the blocking
// pool, so no task or roscpp thread waits on it) asks for its process id, for the
// URI it has under this node's name and for the node's registrations. A new
// process id, a master that does not know the name, or one that has lost a
// registration it listed before (a new master in a fresh container can have the
// old one's process id) means a new master: every publisher, subscription and
// service that roscpp holds is registered with it again under the node's own
// URIs, the parameters the node read at start are set there again where it lacks
// them (a node that roslaunch respawns later reads them), and one WARN line says
// so; the publishers the new master names are added to those connected, which
// stay connected. A master that does not answer is waited for quietly (one line
// when it goes, one when the same master is back). roscpp's master calls have no
// time limit: a master that accepts and never answers holds one blocking-pool
// thread, and the watch, until it answers or goes.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "startup/runtime.hpp"

namespace XmlRpc {
class XmlRpcValue;
}

namespace tessel::ros1 {

/// What one look at the master found.
struct MasterSighting {
  enum class Name { Ours, Unknown, Foreign };  ///< who holds this node's name there

  bool answered = false;
  int master_pid = 0;  ///< the master's process id, 0 when it gave none
  Name name = Name::Ours;
  /// What the master lists under this node's name ("pub /topic", "sub /topic",
  /// "srv /service"). A master forgets none of a running node's registrations.
  std::set<std::string> registrations{};
};

/// What the watch does after a look.
enum class WatchAction {
  None,
  SayGone,        ///< the master stopped answering: one line, then quiet
  SayBack,        ///< the same master answers again and still knows the node
  RegisterAgain,  ///< a new master: register everything with it
  GiveWay,        ///< a new master where another node took this node's name first
};

/// The watch's memory between two looks: the master the node is registered with,
/// what it listed of the node, and whether it has been answering. No ROS here.
class MasterWatch {
 public:
  WatchAction next(const MasterSighting& seen);
  /// After a look that gave RegisterAgain, once the master took everything.
  void registered_with(int master_pid) { master_pid_ = master_pid; }

 private:
  std::optional<int> master_pid_;  ///< unset until the first answer
  std::set<std::string> listed_;   ///< the registrations of the last look at the same master
  bool gone_ = false;
};

/// The look interval; a restart is noticed within it plus the look itself.
inline constexpr std::chrono::seconds kMasterLookInterval{1};

/// Keeps a parameter the node read, under the key it was read from, for the
/// watch to set again on a new master that lacks it. The last value read of a
/// key counts.
void remember_parameter(const std::string& key, const XmlRpc::XmlRpcValue& value);

/// Starts the watch: a timer on the runtime's workers, the looks and the new
/// registrations as jobs on its blocking pool, one at a time. Call once, after
/// start_node has succeeded; returns at once. When a new master refuses a
/// registration the node logs why and ends with NodeEnd::RegistrationLost.
void watch_master(Runtime& runtime);

}  // namespace tessel::ros1
