#include "ros1/master_watch.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <ros/connection_manager.h>
#include <ros/master.h>
#include <ros/network.h>
#include <ros/publication.h>
#include <ros/service_manager.h>
#include <ros/service_publication.h>
#include <ros/subscription.h>
#include <ros/this_node.h>
#include <ros/topic_manager.h>
#include <ros/xmlrpc_manager.h>
#include <xmlrpcpp/XmlRpcException.h>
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
  const bool new_pid = seen.master_pid != *master_pid_;
  switch (seen.name) {
    case MasterSighting::Name::Unknown:
      return WatchAction::RegisterAgain;
    case MasterSighting::Name::Foreign:
      // On the same master the name's new holder got the master's shutdown
      // request sent to this node, which ends it; a new master sends none. What
      // the master lists under the name is the other node's: only the process id
      // tells.
      if (new_pid) return WatchAction::GiveWay;
      break;
    case MasterSighting::Name::Ours: {
      // A new master that already knows the name: roscpp made an endpoint after
      // the restart, and the rest is missing. Under a new process id, or under
      // the old one in a fresh container, where only the lost registrations tell.
      const bool lost =
          !std::includes(seen.registrations.begin(), seen.registrations.end(), listed_.begin(), listed_.end());
      if (new_pid || lost) return WatchAction::RegisterAgain;
      break;
    }
  }
  listed_ = seen.registrations;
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
// The same for its subscriptions: their names and types, and what a publisher
// update needs to see.
struct SubscriptionList {
  using type = ros::L_Subscription ros::TopicManager::*;
  friend type member(SubscriptionList);
};
struct SubscriptionListMutex {
  using type = boost::mutex ros::TopicManager::*;
  friend type member(SubscriptionListMutex);
};
template struct Exposed<SubscriptionList, &ros::TopicManager::subscriptions_>;
template struct Exposed<SubscriptionListMutex, &ros::TopicManager::subs_mutex_>;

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

// roscpp's XML-RPC thread applies the master's publisher updates and completes
// the connections they start: a job run there sees every connected publisher,
// and nothing connects between its look and its update. roscpp runs each
// "connection" it is handed there, at its next turn (at most a tenth of a second).
class XmlRpcThreadJob final : public ros::ASyncXMLRPCConnection {
 public:
  explicit XmlRpcThreadJob(std::function<void()> job) : job_(std::move(job)) {}
  void addToDispatch(XmlRpc::XmlRpcDispatch*) override {}
  void removeFromDispatch(XmlRpc::XmlRpcDispatch*) override {}
  bool check() override {
    if (job_) std::exchange(job_, nullptr)();
    return true;  // done: roscpp lets go of it
  }

 private:
  std::function<void()> job_;
};

std::vector<Topic> subscribed_topics() {
  ros::TopicManager& topics = *ros::TopicManager::instance();
  boost::mutex::scoped_lock lock(topics.*member(SubscriptionListMutex{}));
  std::vector<Topic> subscribed;
  for (const ros::SubscriptionPtr& subscription : topics.*member(SubscriptionList{})) {
    if (!subscription->isDropped()) subscribed.push_back({subscription->getName(), subscription->datatype()});
  }
  return subscribed;
}

ros::SubscriptionPtr find_subscription(const std::string& topic) {
  ros::TopicManager& topics = *ros::TopicManager::instance();
  boost::mutex::scoped_lock lock(topics.*member(SubscriptionListMutex{}));
  for (const ros::SubscriptionPtr& subscription : topics.*member(SubscriptionList{})) {
    if (subscription->getName() == topic && !subscription->isDropped()) return subscription;
  }
  return nullptr;
}

// On the XML-RPC thread: `announced` added to the publishers of `topic` that
// roscpp is connected to. A publisher update replaces the list, so it gets every
// connected one: those from before a restart, which the new master may not know,
// and those the new master announced since it answered the registration.
void add_publishers(const std::string& topic, const std::vector<std::string>& announced) {
  const ros::SubscriptionPtr subscription = find_subscription(topic);
  if (!subscription) return;  // unsubscribed meanwhile
  XmlRpcValue links;
  links.setSize(0);
  subscription->getInfo(links);
  std::vector<std::string> publishers;
  // roscpp's entry of an incoming link: [id, publisher URI, "i", transport, topic, ...].
  for (int i = 0; i < links.size(); ++i) {
    XmlRpcValue& link = links[i];
    if (link.getType() == XmlRpcValue::TypeArray && link.size() >= 2 && link[1].getType() == XmlRpcValue::TypeString) {
      publishers.push_back(std::string(link[1]));
    }
  }
  for (const std::string& uri : announced) {
    if (std::find(publishers.begin(), publishers.end(), uri) == publishers.end()) publishers.push_back(uri);
  }
  subscription->pubUpdate(publishers);
}

/// How long the registration waits for roscpp's XML-RPC thread to take a job:
/// it turns ten times a second, unless roscpp is shutting down.
constexpr std::chrono::seconds kXmlRpcThreadWait{10};

Result<Ok, std::string> add_publishers_on_xmlrpc_thread(const std::string& topic, std::vector<std::string> announced) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  ros::XMLRPCManager::instance()->addASyncConnection(
      boost::make_shared<XmlRpcThreadJob>([topic, announced = std::move(announced), done] {
        // Nothing may escape into roscpp's thread: the failure goes to the waiter.
        try {
          add_publishers(topic, announced);
          done->set_value();
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      }));
  if (finished.wait_for(kXmlRpcThreadWait) != std::future_status::ready) {
    return Err{"roscpp's XML-RPC thread did not update the publishers of " + topic};
  }
  try {
    finished.get();
  } catch (const std::exception& e) {
    return Err{"updating the publishers of " + topic + " failed: " + e.what()};
  } catch (const XmlRpc::XmlRpcException& e) {
    return Err{"updating the publishers of " + topic + " failed: " + e.getMessage()};
  }
  return Ok{};
}

// What getSystemState's [publishers, subscribers, services], each a list of
// [name, [node, ...]], has under the node's name.
std::set<std::string> registrations_of(const std::string& node, XmlRpcValue& state) {
  std::set<std::string> found;
  if (state.getType() != XmlRpcValue::TypeArray) return found;
  static constexpr const char* kKinds[] = {"pub ", "sub ", "srv "};
  for (int kind = 0; kind < 3 && kind < state.size(); ++kind) {
    XmlRpcValue& entries = state[kind];
    if (entries.getType() != XmlRpcValue::TypeArray) continue;
    for (int i = 0; i < entries.size(); ++i) {
      XmlRpcValue& entry = entries[i];
      if (entry.getType() != XmlRpcValue::TypeArray || entry.size() != 2 ||
          entry[0].getType() != XmlRpcValue::TypeString || entry[1].getType() != XmlRpcValue::TypeArray) {
        continue;
      }
      XmlRpcValue& nodes = entry[1];
      for (int n = 0; n < nodes.size(); ++n) {
        if (nodes[n].getType() == XmlRpcValue::TypeString && std::string(nodes[n]) == node) {
          found.insert(kKinds[kind] + std::string(entry[0]));
        }
      }
    }
  }
  return found;
}

MasterSighting look_at_master() {
  const std::string name = ros::this_node::getName();
  XmlRpcValue request;
  request[0] = name;
  auto pid = call_master("getPid", request);
  if (!pid && !pid.error().answered) return {};
  request[1] = name;
  auto uri = call_master("lookupNode", request);
  if (!uri && !uri.error().answered) return {};

  XmlRpcValue caller;
  caller[0] = name;
  auto state = call_master("getSystemState", caller);
  if (!state && !state.error().answered) return {};

  MasterSighting seen{.answered = true};
  if (pid && pid->getType() == XmlRpcValue::TypeInt) seen.master_pid = int(*pid);
  if (state) seen.registrations = registrations_of(name, *state);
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

  for (const Topic& topic : subscribed_topics()) {
    XmlRpcValue publishers;
    if (auto r = register_one("registerSubscriber", topic.name, topic.type, node_api, &publishers); !r) {
      return Err{r.error()};
    }
    // The master tells a subscriber of publishers that come later; those that are
    // there already come only in this answer.
    std::vector<std::string> announced;
    if (publishers.getType() == XmlRpcValue::TypeArray) {
      for (int i = 0; i < publishers.size(); ++i) {
        if (publishers[i].getType() == XmlRpcValue::TypeString) announced.push_back(std::string(publishers[i]));
      }
    }
    if (auto r = add_publishers_on_xmlrpc_thread(topic.name, std::move(announced)); !r) {
      return Err{RegistrationFailure{false, r.error()}};
    }
    ++done.subscriptions;
  }

  for (const std::string& service : advertised_services()) {
    if (auto r = register_one("registerService", service, service_api, node_api); !r) return Err{r.error()};
    ++done.services;
  }
  return done;
}

struct ReadParameter {
  std::string key;
  XmlRpcValue value;
};

// The parameters the node read: written at start, read by the watch.
struct Remembered {
  std::mutex mutex;
  std::vector<ReadParameter> parameters;
};
Remembered& remembered() {
  static Remembered remembered;
  return remembered;
}

std::vector<ReadParameter> remembered_parameters() {
  Remembered& all = remembered();
  std::lock_guard lock(all.mutex);
  return all.parameters;
}

// The parameters the node read, set again where the new master lacks them: a
// node that roslaunch respawns later finds its settings, and what someone set on
// the new master already stays as it is.
Result<Ok, RegistrationFailure> set_parameters_again() {
  for (const ReadParameter& parameter : remembered_parameters()) {
    XmlRpcValue request;
    request[0] = ros::this_node::getName();
    request[1] = parameter.key;
    auto exists = call_master("hasParam", request);
    if (!exists && !exists.error().answered) return Err{RegistrationFailure{true, ""}};
    if (exists && exists->getType() == XmlRpcValue::TypeBoolean && bool(*exists)) continue;
    request[2] = parameter.value;
    auto set = call_master("setParam", request);
    if (!set) {
      if (!set.error().answered) return Err{RegistrationFailure{true, ""}};
      return Err{RegistrationFailure{false, "setParam " + parameter.key + ": " + escape_controls(set.error().text)}};
    }
  }
  return Ok{};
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
  if (registered) {
    if (auto parameters = set_parameters_again(); !parameters) registered = Err{parameters.error()};
  }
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

void remember_parameter(const std::string& key, const XmlRpcValue& value) {
  Remembered& all = remembered();
  std::lock_guard lock(all.mutex);
  auto known = std::find_if(all.parameters.begin(), all.parameters.end(),
                            [&key](const ReadParameter& parameter) { return parameter.key == key; });
  if (known != all.parameters.end()) {
    known->value = value;
  } else {
    all.parameters.push_back({key, value});
  }
}

void watch_master(Runtime& runtime) {
  boost::asio::co_spawn(runtime.workers(), keep_watching(runtime), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
}

}  // namespace tessel::ros1
