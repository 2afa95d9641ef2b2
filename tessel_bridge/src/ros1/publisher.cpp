#include "ros1/publisher.hpp"

#include <ros/exception.h>
#include <ros/node_handle.h>

namespace tessel::ros1 {

Result<FramePublisher, RosInterfaceError> create_publisher(std::string_view topic) {
  const std::string name(topic);
  try {
    ros::NodeHandle node;
    ros::Publisher publisher = node.advertise<TesselFrame>(name, kRosQueueSize);
    if (!publisher) return Err{RosInterfaceError::ros_error("Failed to advertise [" + name + "]")};
    return FramePublisher(std::move(publisher));
  } catch (const ros::Exception& e) {
    return Err{RosInterfaceError::ros_error(e.what())};
  }
}

Result<Ok, RosInterfaceError> publish(FramePublisher& publisher, const TesselFrame& frame) {
  // roscpp only asserts on an invalid publisher (compiled out in release builds).
  if (!publisher.handle()) return Err{RosInterfaceError::ros_error("Call to publish() on an invalid Publisher")};
  try {
    publisher.handle().publish(frame);
  } catch (const ros::Exception& e) {
    return Err{RosInterfaceError::ros_error(e.what())};
  }
  return Ok{};
}

}  // namespace tessel::ros1
