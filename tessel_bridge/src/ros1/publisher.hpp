// A publisher of TesselFrame on one topic, ROS queue size 5.
#pragma once

#include <string>
#include <string_view>

#include <ros/publisher.h>

#include "base/result.hpp"
#include "ros1/frame.hpp"
#include "ros1/node.hpp"

namespace tessel::ros1 {

class FramePublisher {
 public:
  explicit FramePublisher(ros::Publisher publisher) : publisher_(std::move(publisher)) {}
  const ros::Publisher& handle() const { return publisher_; }

 private:
  ros::Publisher publisher_;
};

/// Advertises `topic`. May wait on the master: run it on the blocking pool.
[[nodiscard]] Result<FramePublisher, RosInterfaceError> create_publisher(std::string_view topic);

/// Hands the frame to roscpp, which queues it for every connected subscriber;
/// returns once roscpp has taken it. With no subscriber it reaches nobody.
[[nodiscard]] Result<Ok, RosInterfaceError> publish(FramePublisher& publisher, const TesselFrame& frame);

}  // namespace tessel::ros1
