#include "ros1/shutdown.hpp"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <ros/connection_manager.h>
#include <ros/master.h>
#include <ros/network.h>
#include <ros/this_node.h>
#include <ros/xmlrpc_manager.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include "base/utf8.hpp"
#include "ros1/console_logger.hpp"
#include "startup/signals.hpp"

namespace tessel::ros1 {
namespace {

using XmlRpc::XmlRpcValue;

// roscpp's own answer would stop its threads and leave our process running with
// the hub's WebSocket held: end the process instead, the way a signal does.
void on_shutdown_request(XmlRpcValue& params, XmlRpcValue& result) {
  std::string reason;
  if (params.getType() == XmlRpcValue::TypeArray && params.size() > 1 &&
      params[1].getType() == XmlRpcValue::TypeString) {
    reason = static_cast<std::string&>(params[1]);
  }
  // Whoever called may write anything here: escaped like the hub's words.
  ros_log(LogLevel::Info, "Shutdown request received: " + escape_controls(reason), __FILE__, __LINE__);
  result = XmlRpcValue();
  result[0] = 1;
  result[1] = std::string();
  result[2] = 0;
  request_termination();
}

bool call_master(const std::string& method, XmlRpcValue& request, XmlRpcValue& payload) {
  XmlRpcValue response;
  return ros::master::execute(method, request, response, payload, false);
}

bool lists(const XmlRpcValue& nodes, const std::string& name) {
  if (nodes.getType() != XmlRpcValue::TypeArray) return false;
  for (int i = 0; i < nodes.size(); ++i) {
    const XmlRpcValue& node = nodes[i];
    if (node.getType() == XmlRpcValue::TypeString && static_cast<const std::string&>(node) == name) return true;
  }
  return false;
}

// Every registration of this node that the master holds, taken off under the
// node's own URIs: a newer node of the same name keeps its own.
void unregister_everything() {
  const std::string name = ros::this_node::getName();
  XmlRpcValue request;
  XmlRpcValue state;
  request[0] = name;
  if (!call_master("getSystemState", request, state) || state.getType() != XmlRpcValue::TypeArray ||
      state.size() != 3) {
    return;
  }
  const std::string node_api = ros::XMLRPCManager::instance()->getServerURI();
  const std::string service_api =
      "rosrpc://" + ros::network::getHost() + ":" + std::to_string(ros::ConnectionManager::instance()->getTCPPort());
  const struct {
    const char* method;
    const std::string& api;
  } kinds[] = {
      {"unregisterPublisher", node_api}, {"unregisterSubscriber", node_api}, {"unregisterService", service_api}};
  for (int kind = 0; kind < 3; ++kind) {
    const XmlRpcValue& entries = state[kind];
    if (entries.getType() != XmlRpcValue::TypeArray) continue;
    for (int i = 0; i < entries.size(); ++i) {
      const XmlRpcValue& entry = entries[i];
      if (entry.getType() != XmlRpcValue::TypeArray || entry.size() != 2 ||
          entry[0].getType() != XmlRpcValue::TypeString || !lists(entry[1], name)) {
        continue;
      }
      XmlRpcValue call;
      XmlRpcValue ignored;
      call[0] = name;
      call[1] = entry[0];
      call[2] = kinds[kind].api;
      call_master(kinds[kind].method, call, ignored);
    }
  }
}

// Runs the unregistration on a thread of its own and waits at most
// kUnregisterLimit: a master that is gone or hangs must not hold up the exit. The
// thread is left behind when the limit passes; the process ends under it.
void unregister_within_limit() {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([done] {
      unregister_everything();
      std::lock_guard lock(done->mutex);
      done->finished = true;
      done->changed.notify_all();
    }).detach();
  } catch (...) {
    return;  // no thread to spare: leave without unregistering
  }
  std::unique_lock lock(done->mutex);
  done->changed.wait_for(lock, kUnregisterLimit, [&] { return done->finished; });
}

}  // namespace

void install_graph_departure() {
  auto& xmlrpc = *ros::XMLRPCManager::instance();
  xmlrpc.unbind("shutdown");  // in case roscpp bound its own already
  xmlrpc.bind("shutdown", on_shutdown_request);
  std::at_quick_exit([] { unregister_within_limit(); });
}

}  // namespace tessel::ros1
