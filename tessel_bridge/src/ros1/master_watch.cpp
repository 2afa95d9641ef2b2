#include "ros1/master_watch.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ros/connection_manager.h>
#include <ros/master.h>
#include <ros/network.h>
#include <ros/publication.h>
#include <ros/service_manager.h>
#include <ros/service_publication.h>
#include <ros/this_node.h>
#include <ros/topic_manager.h>
#include <ros/xmlrpc_manager.h>
#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include "base/utf8.hpp"
#include "ros1/console_logger.hpp"
#include "startup/exit.hpp"
#include "startup/exit_status.hpp"

namespace tessel::ros1 {

WatchAction MasterWatch::next(const MasterSighting& seen) {
  if (!seen.answered) {
    if (gone_) return WatchAction::None;
    gone_ = true;
    return WatchAction::SayGone;
  }
  const bool was_gone = std::exchange(gone_, false);
  if (!master_pid_) master_pid_ = seen.master_pid;  // the master the node started with
  const bool new_master = seen.master_pid != *master_pid_;
  switch (seen.name) {
    case MasterSighting::Name::Unknown:
      return WatchAction::RegisterAgain;
    case MasterSighting::Name::Foreign:
      // On the same master the name's new holder got the master's shutdown
      // request sent to this node, which ends it; a new master sends none.
      if (new_master) return WatchAction::GiveWay;
      break;
    case MasterSighting::Name::Ours:
      // A new master that already has some of the node's registrations: roscpp
      // made an endpoint after the restart. The rest is still missing.
      if (new_master) return WatchAction::RegisterAgain;
      break;
  }
  return was_gone ? WatchAction::SayBack : WatchAction::None;
}

namespace {

using XmlRpc::XmlRpcValue;

// roscpp keeps its list of the node's services private and no public call gives
// it. An explicit instantiation may name a private member: the one standard way
// to read the list, under roscpp's own lock.
template <class Tag, typename Tag::type Member>
struct Exposed {
  friend typename Tag::type member(Tag) { return Member; }
};
struct ServiceList {
  using type = ros::L_ServicePublication ros::ServiceManager::*;
  friend type member(ServiceList);
};
struct ServiceListMutex {
  using type = boost::mutex ros::ServiceManager::*;
  friend type member(ServiceListMutex);
};
template struct Exposed<ServiceList, &ros::ServiceManager::service_publications_>;
template struct Exposed<ServiceListMutex, &ros::ServiceManager::service_publications_mutex_>;

std::vector<std::string> advertised_services() {
  ros::ServiceManager& manager = *ros::ServiceManager::instance();
  boost::mutex::scoped_lock lock(manager.*member(ServiceListMutex{}));
  std::vector<std::string> names;
  for (const ros::ServicePublicationPtr& service : manager.*member(ServiceList{})) {
    if (!service->isDropped()) names.push_back(service->getName());
  }
  return names;
}

struct Topic {
  std::string name;
  std::string type;
};

std::vector<Topic> advertised_topics() {
  ros::TopicManager& topics = *ros::TopicManager::instance();
  std::vector<std::string> names;
  topics.getAdvertisedTopics(names);
  std::vector<Topic> advertised;
  for (auto& name : names) {
    if (ros::PublicationPtr publication = topics.lookupPublication(name)) {
      advertised.push_back({std::move(name), publication->getDataType()});
    }
  }
  return advertised;
}

// A master call's outcome: the payload, or why there is none. `answered` tells a
// master that said no from one that did not answer at all.
struct CallFailure {
  bool answered = false;
  std::string text;
};

Result<XmlRpcValue, CallFailure> call_master(const std::string& method, const XmlRpcValue& request) {
  XmlRpcValue response;
  XmlRpcValue payload;
  // No waiting for the master: the next look asks again.
  if (ros::master::execute(method, request, response, payload, false)) return payload;
  if (response.getType() == XmlRpcValue::TypeArray && response.size() == 3) {
    std::string text = response[1].getType() == XmlRpcValue::TypeString ? std::string(response[1]) : "";
    return Err{CallFailure{true, std::move(text)}};
  }
  return Err{CallFailure{false, "no answer"}};
}

// The node's own slave API, for what roscpp offers only there: the types of its
// subscriptions, and taking a subscription's publisher list from a master.
class OwnNode {
 public:
  OwnNode() {
    std::string host;
    std::uint32_t port = 0;
    ros::network::splitURI(ros::XMLRPCManager::instance()->getServerURI(), host, port);
    client_ = std::make_unique<XmlRpc::XmlRpcClient>(host.c_str(), static_cast<int>(port), "/");
  }
  ~OwnNode() { client_->close(); }
  OwnNode(const OwnNode&) = delete;
  OwnNode& operator=(const OwnNode&) = delete;

  Result<std::vector<Topic>, std::string> subscriptions() {
    XmlRpcValue request;
    request[0] = ros::this_node::getName();
    auto answer = call("getSubscriptions", request);
    if (!answer) return Err{std::move(answer).error()};
    std::vector<Topic> topics;
    if (answer->getType() != XmlRpcValue::TypeArray) return topics;
    for (int i = 0; i < answer->size(); ++i) {
      XmlRpcValue& entry = (*answer)[i];
      if (entry.getType() == XmlRpcValue::TypeArray && entry.size() == 2 &&
          entry[0].getType() == XmlRpcValue::TypeString && entry[1].getType() == XmlRpcValue::TypeString) {
        topics.push_back({std::string(entry[0]), std::string(entry[1])});
      }
    }
    return topics;
  }

  /// The XML-RPC URIs of the publishers whose connections on `topic` roscpp
  /// holds now.
  Result<std::vector<std::string>, std::string> connected_publishers(const std::string& topic) {
    XmlRpcValue request;
    request[0] = ros::this_node::getName();
    auto answer = call("getBusInfo", request);
    if (!answer) return Err{std::move(answer).error()};
    std::vector<std::string> uris;
    if (answer->getType() != XmlRpcValue::TypeArray) return uris;
    // roscpp's entry of an incoming link: [id, publisher URI, "i", transport, topic, ...].
    for (int i = 0; i < answer->size(); ++i) {
      XmlRpcValue& link = (*answer)[i];
      if (link.getType() == XmlRpcValue::TypeArray && link.size() >= 5 &&
          link[1].getType() == XmlRpcValue::TypeString && link[2].getType() == XmlRpcValue::TypeString &&
          link[4].getType() == XmlRpcValue::TypeString && std::string(link[2]) == "i" &&
          std::string(link[4]) == topic) {
        uris.push_back(std::string(link[1]));
      }
    }
    return uris;
  }

  /// What a master's publisherUpdate does: roscpp connects to the listed
  /// publishers of `topic` and drops the others.
  Result<Ok, std::string> publishers_update(const std::string& topic, const std::vector<std::string>& publishers) {
    XmlRpcValue request;
    request[0] = ros::this_node::getName();
    request[1] = topic;
    request[2].setSize(0);
    for (std::size_t i = 0; i < publishers.size(); ++i) request[2][static_cast<int>(i)] = publishers[i];
    auto answer = call("publisherUpdate", request);
    if (!answer) return Err{std::move(answer).error()};
    return Ok{};
  }

 private:
  Result<XmlRpcValue, std::string> call(const char* method, const XmlRpcValue& request) {
    XmlRpcValue response;
    if (!client_->execute(method, request, response)) {
      return Err{std::string("the node's own ") + method + " had no answer"};
    }
    if (response.getType() != XmlRpcValue::TypeArray || response.size() != 3 ||
        response[0].getType() != XmlRpcValue::TypeInt || int(response[0]) != 1) {
      return Err{std::string("the node's own ") + method + " failed"};
    }
    return response[2];
  }

  std::unique_ptr<XmlRpc::XmlRpcClient> client_;
};

MasterSighting look_at_master() {
  const std::string name = ros::this_node::getName();
  XmlRpcValue request;
  request[0] = name;
  auto pid = call_master("getPid", request);
  if (!pid && !pid.error().answered) return {};
  request[1] = name;
  auto uri = call_master("lookupNode", request);
  if (!uri && !uri.error().answered) return {};

  MasterSighting seen{.answered = true};
  if (pid && pid->getType() == XmlRpcValue::TypeInt) seen.master_pid = int(*pid);
  if (!uri || uri->getType() != XmlRpcValue::TypeString) {
    seen.name = MasterSighting::Name::Unknown;
  } else if (std::string(*uri) != ros::XMLRPCManager::instance()->getServerURI()) {
    seen.name = MasterSighting::Name::Foreign;
  }
  return seen;
}

struct Registered {
  std::size_t publishers = 0;
  std::size_t subscriptions = 0;
  std::size_t services = 0;
};

// Why a new registration did not go through: the master stopped answering
// (look again later), or it or the node itself refused (the node cannot go on
// half registered).
struct RegistrationFailure {
  bool master_gone = false;
  std::string text;
};

Result<Ok, RegistrationFailure> register_one(const char* method, const std::string& topic, const std::string& detail,
                                             const std::string& api, XmlRpcValue* payload = nullptr) {
  XmlRpcValue request;
  request[0] = ros::this_node::getName();
  request[1] = topic;
  request[2] = detail;
  request[3] = api;
  auto answer = call_master(method, request);
  if (!answer) {
    if (!answer.error().answered) return Err{RegistrationFailure{true, ""}};
    // The master's words are outside text: escaped, so that they cannot forge a line.
    return Err{
        RegistrationFailure{false, std::string(method) + " " + topic + ": " + escape_controls(answer.error().text)}};
  }
  if (payload) *payload = std::move(answer).value();
  return Ok{};
}

// Everything roscpp holds, registered as roscpp itself does when it makes an
// endpoint: same calls, same URIs.
Result<Registered, RegistrationFailure> register_everything() {
  const std::string node_api = ros::XMLRPCManager::instance()->getServerURI();
  const std::string service_api =
      "rosrpc://" + ros::network::getHost() + ":" + std::to_string(ros::ConnectionManager::instance()->getTCPPort());
  Registered done;
  for (const Topic& topic : advertised_topics()) {
    if (auto r = register_one("registerPublisher", topic.name, topic.type, node_api); !r) return Err{r.error()};
    ++done.publishers;
  }

  OwnNode own;
  auto subscriptions = own.subscriptions();
  if (!subscriptions) return Err{RegistrationFailure{false, subscriptions.error()}};
  for (const Topic& topic : *subscriptions) {
    XmlRpcValue publishers;
    if (auto r = register_one("registerSubscriber", topic.name, topic.type, node_api, &publishers); !r) {
      return Err{r.error()};
    }
    // The master tells a subscriber of publishers that come later; those that are
    // there already come only in this answer. Publishers connected before the
    // restart stay: the new master may not know them, but their frames still come.
    auto known = own.connected_publishers(topic.name);
    if (!known) return Err{RegistrationFailure{false, known.error()}};
    std::vector<std::string> all = std::move(known).value();
    if (publishers.getType() == XmlRpcValue::TypeArray) {
      for (int i = 0; i < publishers.size(); ++i) {
        if (publishers[i].getType() != XmlRpcValue::TypeString) continue;
        std::string uri = publishers[i];
        if (std::find(all.begin(), all.end(), uri) == all.end()) all.push_back(std::move(uri));
      }
    }
    if (auto r = own.publishers_update(topic.name, all); !r) return Err{RegistrationFailure{false, r.error()}};
    ++done.subscriptions;
  }

  for (const std::string& service : advertised_services()) {
    if (auto r = register_one("registerService", service, service_api, node_api); !r) return Err{r.error()};
    ++done.services;
  }
  return done;
}

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

void say_gone(Logger& log, const std::string& master) {
  TESSEL_WARN(log, "The ROS master at " + master +
                       " does not answer; the node goes on and registers again with the master that answers "
                       "there next");
}

// One look and what follows from it. Runs on the blocking pool.
void look_and_act(MasterWatch& watch) {
  RosLogger log;
  const std::string master = ros::master::getURI();
  const MasterSighting seen = look_at_master();
  switch (watch.next(seen)) {
    case WatchAction::None:
      return;
    case WatchAction::SayGone:
      say_gone(log, master);
      return;
    case WatchAction::SayBack:
      TESSEL_INFO(log, "The ROS master at " + master + " answers again");
      return;
    case WatchAction::GiveWay:
      TESSEL_WARN(log, "The ROS master at " + master + " restarted and another node has taken the name " +
                           ros::this_node::getName() + " there; ending this one");
      exit_process(exit_status(NodeEnd::RegistrationLost));
    case WatchAction::RegisterAgain:
      break;
  }
  auto registered = register_everything();
  if (!registered) {
    if (registered.error().master_gone) {
      // Gone again half-way: the next answer from a master starts over.
      if (watch.next(MasterSighting{}) == WatchAction::SayGone) say_gone(log, master);
      return;
    }
    TESSEL_ERROR(log, "The ROS master at " + master +
                          " restarted and registering the node again failed: " + registered.error().text);
    exit_process(exit_status(NodeEnd::RegistrationLost));
  }
  watch.registered_with(seen.master_pid);
  TESSEL_WARN(log, "The ROS master at " + master + " restarted; registered the node with it again: " +
                       counted(registered->publishers, "publisher", "publishers") + ", " +
                       counted(registered->subscriptions, "subscription", "subscriptions") + ", " +
                       counted(registered->services, "service", "services"));
}

boost::asio::awaitable<void> keep_watching(Runtime& runtime) {
  MasterWatch watch;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kMasterLookInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The coroutine waits; a master that hangs holds one blocking-pool thread.
    co_await run_blocking(runtime.blocking_pool(), [&watch] {
      look_and_act(watch);
      return Ok{};
    });
  }
}

}  // namespace

void watch_master(Runtime& runtime) {
  boost::asio::co_spawn(runtime.workers(), keep_watching(runtime), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
}

}  // namespace tessel::ros1
