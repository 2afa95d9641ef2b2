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
#include <ros/network.h>
#include <ros/spinner.h>
#include <ros/this_node.h>
#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include "base/utf8.hpp"
#include "ros1/console_logger.hpp"
#include "ros1/master_watch.hpp"
#include "ros1/shutdown.hpp"

namespace tessel::ros1 {
namespace {

// roscpp retries an unreachable master forever by default; past this, a master
// call fails instead.
const ros::WallDuration kMasterRetryTimeout(3.0);

// How long the first question to the master may take. A master answers it in
// milliseconds; an address that accepts and never answers would otherwise hold
// the start for as long as TCP keeps the connection.
constexpr double kMasterAnswerLimitSeconds = 2.0;

// roscpp's own words for an unreachable master.
std::string master_unreachable(const std::string& host = ros::master::getHost(),
                               std::uint32_t port = ros::master::getPort()) {
  return "Failed to contact master at [" + host + ":" + std::to_string(port) + "]";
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
    case XmlRpc::XmlRpcValue::TypeBoolean:
      return "boolean";
    case XmlRpc::XmlRpcValue::TypeInt:
      return "int";
    case XmlRpc::XmlRpcValue::TypeDouble:
      return "double";
    case XmlRpc::XmlRpcValue::TypeString:
      return "string";
    case XmlRpc::XmlRpcValue::TypeDateTime:
      return "dateTime.iso8601";
    case XmlRpc::XmlRpcValue::TypeBase64:
      return "base64";
    case XmlRpc::XmlRpcValue::TypeArray:
      return "array";
    case XmlRpc::XmlRpcValue::TypeStruct:
      return "struct";
    case XmlRpc::XmlRpcValue::TypeInvalid:
      break;
  }
  return "invalid";
}

// The master's URI as roscpp will take it: the last __master:= argument, else
// ROS_MASTER_URI.
std::optional<std::string> master_uri(const CommandLine& command_line) {
  constexpr std::string_view kRemap = "__master:=";
  std::optional<std::string> uri;
  for (const auto& arg : command_line.args) {
    if (std::string_view(arg).substr(0, kRemap.size()) == kRemap) uri = arg.substr(kRemap.size());
  }
  if (uri) return uri;
  if (const char* env = std::getenv("ROS_MASTER_URI")) return std::string(env);
  return std::nullopt;
}

// True when the XML-RPC server at host:port answers `method` (a fault counts)
// within `limit_seconds`. XmlRpcClient::execute waits without a limit; its
// non-blocking form with a bounded turn of its dispatcher does not.
bool answers_within(const std::string& host, std::uint32_t port, const char* method, const XmlRpc::XmlRpcValue& request,
                    double limit_seconds) {
  XmlRpc::XmlRpcClient client(host.c_str(), static_cast<int>(port), "/");
  XmlRpc::XmlRpcValue response;
  // The dispatcher returns once the answer is read, the connection failed, or the
  // limit has passed.
  bool answered = false;
  if (client.executeNonBlock(method, request)) {
    client._disp.work(limit_seconds);
    answered = client.executeCheckDone(response) && response.valid();
  }
  client.close();
  return answered;
}

// Ok when the master that ros::init will use answers; else roscpp's words for
// what is wrong with it.
Result<Ok, RosInterfaceError> reach_master(const CommandLine& command_line) {
  const auto uri = master_uri(command_line);
  if (!uri) return Err{RosInterfaceError::ros_error("ROS_MASTER_URI is not defined in the environment")};
  std::string host;
  std::uint32_t port = 0;
  if (!ros::network::splitURI(*uri, host, port)) {
    return Err{RosInterfaceError::ros_error("Couldn't parse the master URI [" + *uri + "] into a host:port pair.")};
  }
  XmlRpc::XmlRpcValue request;
  request[0] = std::string(kNodeName);
  if (!answers_within(host, port, "getPid", request, kMasterAnswerLimitSeconds)) {
    return Err{RosInterfaceError::ros_error(master_unreachable(host, port))};
  }
  return Ok{};
}

// roscpp remaps a name only when its arguments were seen by ros::init; before
// that, resolution would silently ignore them.
Result<Ok, RosInterfaceError> start_roscpp(std::string_view node_name, const CommandLine& command_line) {
  install_console_output();
  if (!ros::isInitialized()) {
    // ros::init itself talks to the master (it stores `_name:=value` arguments as
    // parameters, retrying without end) and stops the process with SIGTRAP when the
    // master's URI is missing or unparseable: find out first.
    if (auto master = reach_master(command_line); !master) return master;
    ros::master::setRetryTimeout(kMasterRetryTimeout);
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
  }
  if (ros::isStarted()) return Ok{};
  // ros::start asks the master with retries: make sure it answers first.
  if (ros::master::getHost().empty() || !ros::master::check()) {
    return Err{RosInterfaceError::ros_error(master_unreachable())};
  }
  try {
    // Before ros::start, whose own binding of "shutdown" then finds ours in place:
    // once roscpp's XML-RPC thread runs, every change to its bindings waits for the
    // thread's 100 ms poll, which cost every start a tenth of a second.
    install_graph_departure();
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
  if (kind == Kind::RefusedParameter) return text;
  const char* variant = "RosError";
  if (kind == Kind::ParameterNotFound) variant = "ParameterNotFound";
  if (kind == Kind::EmptyParameter) variant = "EmptyParameter";
  return std::string(variant) + "(" + quote_literal(text) + ")";
}

namespace {

// A parameter of type `wanted` under its full key: hasParam, then getParam;
// nullopt when the key does not exist.
template <class T>
Result<std::optional<T>, RosInterfaceError> read_key(const std::string& key, XmlRpc::XmlRpcValue::Type wanted) {
  XmlRpc::XmlRpcValue request;
  request[0] = ros::this_node::getName();
  request[1] = key;
  auto exists = call_master("hasParam", request);
  if (!exists) return Err{std::move(exists).error()};
  if (exists->getType() != XmlRpc::XmlRpcValue::TypeBoolean) {
    return Err{RosInterfaceError::ros_error("[hasParam] answered with [" +
                                            std::string(xmlrpc_type_name(exists->getType())) + "]")};
  }
  if (!static_cast<bool&>(*exists)) return std::optional<T>{};

  auto value = call_master("getParam", request);
  if (!value) return Err{std::move(value).error()};
  if (value->getType() != wanted) {
    // roscpp's param::get answers a mismatch with a bare false; say what it was.
    return Err{RosInterfaceError::ros_error("Parameter [" + key + "] has type [" + xmlrpc_type_name(value->getType()) +
                                            "], expected [" + xmlrpc_type_name(wanted) + "]")};
  }
  // What the node read, a new master gets again.
  remember_parameter(key, *value);
  return std::optional<T>{static_cast<T&>(*value)};
}

Result<std::optional<std::string>, RosInterfaceError> read_string_key(const std::string& key) {
  return read_key<std::string>(key, XmlRpc::XmlRpcValue::TypeString);
}

// The node's private ~param_name, as roscpp resolves it under the node's final
// name and namespace; nullopt when it is not set.
template <class T>
Result<std::optional<T>, RosInterfaceError> read_private_param(std::string_view param_name,
                                                               XmlRpc::XmlRpcValue::Type wanted) {
  std::string key;
  try {
    key = ros::names::resolve("~" + std::string(param_name));
  } catch (const ros::InvalidNameException&) {
    return Err{RosInterfaceError::ros_error("Invalid parameter name format")};
  }
  return read_key<T>(key, wanted);
}

// The hub address from its private key, else from the fixed key that existing
// set-ups rely on.
Result<std::string, RosInterfaceError> read_hub_address(std::string_view node_name) {
  auto private_address = read_private_param<std::string>(kHubAddressParam, XmlRpc::XmlRpcValue::TypeString);
  if (!private_address) return Err{std::move(private_address).error()};
  if (*private_address) return std::move(**private_address);
  return read_string_param(node_name, kHubAddressParam);
}

}  // namespace

Result<Ok, RosInterfaceError> start_node(std::string_view node_name, const CommandLine& command_line) {
  // One start at a time; roscpp's state is process-wide.
  static std::mutex starting;
  std::lock_guard lock(starting);
  return start_roscpp(node_name, command_line);
}

Result<node::NodeSettings, RosInterfaceError> read_node_parameters(std::string_view node_name) {
  // A launch file, __name:= or a namespace sets the node's private parameters.
  auto address = read_hub_address(node_name);
  if (!address) return Err{std::move(address).error()};
  auto settings = node::make_node_settings(kHubAddressParam, std::move(address).value(), false);
  if (!settings && settings.error().kind == node::SettingsError::Kind::BadHubAddress) {
    return Err{RosInterfaceError::refused_parameter(std::move(settings.error().line))};
  }
  if (!settings) return Err{RosInterfaceError::empty_parameter(std::string(kHubAddressParam))};
  auto wait = read_private_param<bool>(kWaitForHubParam, XmlRpc::XmlRpcValue::TypeBoolean);
  if (!wait) return Err{std::move(wait).error()};
  settings->wait_for_hub = wait->value_or(false);
  auto reconnect = read_private_param<bool>(kReconnectParam, XmlRpc::XmlRpcValue::TypeBoolean);
  if (!reconnect) return Err{std::move(reconnect).error()};
  settings->reconnect = reconnect->value_or(false);
  auto queue_size = read_private_param<int>(kQueueSizeParam, XmlRpc::XmlRpcValue::TypeInt);
  if (!queue_size) return Err{std::move(queue_size).error()};
  if (*queue_size) {
    if (**queue_size < 1) {
      return Err{RosInterfaceError::ros_error("Parameter [~" + std::string(kQueueSizeParam) +
                                              "] must be 1 or more, not " + std::to_string(**queue_size))};
    }
    settings->queue_size = static_cast<std::uint32_t>(**queue_size);
  }
  return std::move(settings).value();
}

Result<std::string, RosInterfaceError> read_string_param(std::string_view node_name, std::string_view param_name) {
  std::string key;
  try {
    key = ros::names::resolve("/" + std::string(node_name) + "/" + std::string(param_name));
  } catch (const ros::InvalidNameException&) {
    return Err{RosInterfaceError::ros_error("Invalid parameter name format")};
  }
  auto value = read_string_key(key);
  if (!value) return Err{std::move(value).error()};
  if (!*value) return Err{RosInterfaceError::parameter_not_found(std::string(param_name))};
  return std::move(**value);
}

}  // namespace tessel::ros1
