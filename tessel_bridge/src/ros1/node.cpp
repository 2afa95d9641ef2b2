#include "ros1/node.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <ros/init.h>
#include <ros/master.h>
#include <ros/names.h>
#include <ros/spinner.h>
#include <ros/this_node.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include "ros1/log.hpp"
#include "startup/utf8.hpp"

namespace tessel::ros1 {
namespace {

// roscpp retries an unreachable master forever by default; past this, a master
// call fails instead.
const ros::WallDuration kMasterRetryTimeout(3.0);

// roscpp's own words for an unreachable master.
std::string master_unreachable() {
  return "Failed to contact master at [" + ros::master::getHost() + ":" + std::to_string(ros::master::getPort()) +
         "]";
}

// A master call; the error is the master's status message, or roscpp's words
// when there was no answer.
Result<XmlRpc::XmlRpcValue, RosInterfaceError> call_master(const std::string& method,
                                                           const XmlRpc::XmlRpcValue& request) {
  XmlRpc::XmlRpcValue response;
  XmlRpc::XmlRpcValue payload;
  if (ros::master::execute(method, request, response, payload, true)) return payload;
  if (response.getType() == XmlRpc::XmlRpcValue::TypeArray && response.size() == 3 &&
      response[1].getType() == XmlRpc::XmlRpcValue::TypeString) {
    return Err{RosInterfaceError::ros_error(static_cast<std::string&>(response[1]))};
  }
  return Err{RosInterfaceError::ros_error(master_unreachable())};
}

const char* xmlrpc_type_name(XmlRpc::XmlRpcValue::Type type) {
  switch (type) {
    case XmlRpc::XmlRpcValue::TypeBoolean: return "boolean";
    case XmlRpc::XmlRpcValue::TypeInt: return "int";
    case XmlRpc::XmlRpcValue::TypeDouble: return "double";
    case XmlRpc::XmlRpcValue::TypeString: return "string";
    case XmlRpc::XmlRpcValue::TypeDateTime: return "dateTime.iso8601";
    case XmlRpc::XmlRpcValue::TypeBase64: return "base64";
    case XmlRpc::XmlRpcValue::TypeArray: return "array";
    case XmlRpc::XmlRpcValue::TypeStruct: return "struct";
    case XmlRpc::XmlRpcValue::TypeInvalid: break;
  }
  return "invalid";
}

// roscpp remaps a name only when its arguments were seen by ros::init; before
// that, resolution would silently ignore them.
Result<Ok, RosInterfaceError> start_roscpp(std::string_view node_name, const CommandLine& command_line) {
  install_console_output();
  if (!ros::isInitialized()) {
    std::vector<std::string> args = command_line.args;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    try {
      ros::init(argc, argv.data(), std::string(node_name), ros::init_options::NoSigintHandler);
    } catch (const ros::Exception& e) {
      return Err{RosInterfaceError::ros_error(e.what())};
    }
    ros::master::setRetryTimeout(kMasterRetryTimeout);
  }
  if (ros::isStarted()) return Ok{};
  // ros::start asks the master with retries: make sure it answers first.
  if (ros::master::getHost().empty() || !ros::master::check()) {
    return Err{RosInterfaceError::ros_error(master_unreachable())};
  }
  try {
    ros::start();
    // Serves the global callback queue, where the subscriptions' callbacks run.
    // The node is never shut down, so neither is its spinner.
    static auto* const spinner = new ros::AsyncSpinner(1);
    spinner->start();
  } catch (const ros::Exception& e) {
    return Err{RosInterfaceError::ros_error(e.what())};
  }
  return Ok{};
}

}  // namespace

std::string RosInterfaceError::debug() const {
  const char* variant = kind == Kind::RosError ? "RosError" : "ParameterNotFound";
  return std::string(variant) + "(" + quote_literal(text) + ")";
}

Result<std::string, RosInterfaceError> start_node(std::string_view node_name, const CommandLine& command_line) {
  // One start at a time; roscpp's state is process-wide.
  static std::mutex starting;
  {
    std::lock_guard lock(starting);
    if (auto started = start_roscpp(node_name, command_line); !started) return Err{std::move(started).error()};
  }
  return read_string_param(node_name, kHubAddressParam);
}

Result<std::string, RosInterfaceError> read_string_param(std::string_view node_name, std::string_view param_name) {
  std::string key;
  try {
    key = ros::names::resolve("/" + std::string(node_name) + "/" + std::string(param_name));
  } catch (const ros::InvalidNameException&) {
    return Err{RosInterfaceError::ros_error("Invalid parameter name format")};
  }

  XmlRpc::XmlRpcValue request;
  request[0] = ros::this_node::getName();
  request[1] = key;
  auto exists = call_master("hasParam", request);
  if (!exists) return Err{std::move(exists).error()};
  if (exists->getType() != XmlRpc::XmlRpcValue::TypeBoolean) {
    return Err{RosInterfaceError::ros_error("[hasParam] answered with [" +
                                            std::string(xmlrpc_type_name(exists->getType())) + "]")};
  }
  if (!static_cast<bool&>(*exists)) return Err{RosInterfaceError::parameter_not_found(std::string(param_name))};

  auto value = call_master("getParam", request);
  if (!value) return Err{std::move(value).error()};
  if (value->getType() != XmlRpc::XmlRpcValue::TypeString) {
    // roscpp's param::get answers a mismatch with a bare false; say what it was.
    return Err{RosInterfaceError::ros_error("Parameter [" + key + "] has type [" +
                                            xmlrpc_type_name(value->getType()) + "], expected [string]")};
  }
  return static_cast<std::string&>(*value);
}

}  // namespace tessel::ros1
