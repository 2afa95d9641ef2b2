#include "ros1/subscriber.hpp"

#include <ros/exception.h>
#include <ros/node_handle.h>
#include <ros/subscribe_options.h>
#include <ros/transport_hints.h>

#include "ros1/frame.hpp"

namespace tessel::ros1 {

Result<FrameSubscription, RosInterfaceError> create_subscription(std::string_view topic, std::uint32_t queue_size) {
  const std::string name(topic);
  auto queue = std::make_unique<bridge::SendQueue>(queue_size);
  // roscpp holds the producer as long as it keeps the callback, and the stream
  // ends when it lets go.
  std::shared_ptr<bridge::SendQueue::Producer> producer = queue->producer();
  try {
    ros::NodeHandle node;
    // The global callback queue, served by the node's spinner thread.
    auto options = ros::SubscribeOptions::create<TesselFrame>(
        name, queue_size,
        [producer](const TesselFrame::ConstPtr& frame) { producer->offer(from_tessel_frame(*frame)); },
        ros::VoidConstPtr(), nullptr);
    // Frames for the bus should not wait for Nagle's algorithm on the publisher's side.
    options.transport_hints = ros::TransportHints().tcpNoDelay();
    ros::Subscriber subscriber = node.subscribe(options);
    if (!subscriber) return Err{RosInterfaceError::ros_error("Failed to subscribe to [" + name + "]")};
    return FrameSubscription(std::move(subscriber), std::move(queue));
  } catch (const ros::Exception& e) {
    return Err{RosInterfaceError::ros_error(e.what())};
  }
}

}  // namespace tessel::ros1
