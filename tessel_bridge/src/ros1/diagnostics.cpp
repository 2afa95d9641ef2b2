#include "ros1/diagnostics.hpp"

#include <memory>
#include <type_traits>

#include <diagnostic_msgs/DiagnosticArray.h>
#include <ros/exception.h>
#include <ros/node_handle.h>
#include <ros/publisher.h>
#include <ros/this_node.h>

namespace tessel::ros1 {

namespace {

constexpr std::uint32_t kDiagnosticsQueueSize = 10;

// The installed message headers name ContainerAllocator::rebind, which C++20's
// std::allocator no longer has; the message types take any allocator, so this
// one puts it back. The wire form and the type's MD5 sum do not depend on it.
template <class T>
struct MessageAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = MessageAllocator<U>;
  };
  MessageAllocator() = default;
  template <class U>
  MessageAllocator(const MessageAllocator<U>&) noexcept {}
};

using DiagnosticArray = diagnostic_msgs::DiagnosticArray_<MessageAllocator<void>>;

}  // namespace

struct DiagnosticsPublisher::Handle {
  ros::Publisher publisher;
  DiagnosticArray array;  // reused: the statuses keep their shape from one period to the next
};

DiagnosticsPublisher::DiagnosticsPublisher(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
DiagnosticsPublisher::DiagnosticsPublisher(DiagnosticsPublisher&&) noexcept = default;
DiagnosticsPublisher& DiagnosticsPublisher::operator=(DiagnosticsPublisher&&) noexcept = default;
DiagnosticsPublisher::~DiagnosticsPublisher() = default;

Result<DiagnosticsPublisher, RosInterfaceError> create_diagnostics_publisher() {
  const std::string name(kDiagnosticsTopic);
  try {
    ros::NodeHandle node;
    auto handle = std::make_unique<DiagnosticsPublisher::Handle>();
    handle->publisher = node.advertise<DiagnosticArray>(name, kDiagnosticsQueueSize);
    if (!handle->publisher) return Err{RosInterfaceError::ros_error("Failed to advertise [" + name + "]")};
    return DiagnosticsPublisher(std::move(handle));
  } catch (const ros::Exception& e) {
    return Err{RosInterfaceError::ros_error(e.what())};
  }
}

Result<Ok, RosInterfaceError> publish_diagnostics(DiagnosticsPublisher& publisher,
                                                  std::span<const DiagnosticReport> reports) {
  auto& array = publisher.handle_->array;
  array.header.stamp = ros::Time::now();
  array.status.resize(reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const DiagnosticReport& report = reports[i];
    auto& status = array.status[i];
    // The message's level is a signed byte (`byte` in the .msg file).
    status.level = static_cast<std::remove_reference_t<decltype(status.level)>>(report.level);
    status.name.assign(report.name);
    status.message.assign(report.message);
    status.hardware_id.assign(report.hardware_id);
    status.values.resize(report.values.size());
    for (std::size_t v = 0; v < report.values.size(); ++v) {
      status.values[v].key.assign(report.values[v].first);
      status.values[v].value.assign(report.values[v].second);
    }
  }
  try {
    publisher.handle_->publisher.publish(array);
  } catch (const ros::Exception& e) {
    return Err{RosInterfaceError::ros_error(e.what())};
  }
  return Ok{};
}

std::string resolved_node_name() { return ros::this_node::getName(); }

}  // namespace tessel::ros1
