// A publisher of TesselFrame on one topic, ROS queue size 5, and the encoding
// of a frame once for several topics.
#pragma once

#include <array>
#include <boost/shared_array.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <ros/publisher.h>
#include <ros/serialized_message.h>

#include "base/result.hpp"
#include "ros1/frame.hpp"
#include "ros1/node.hpp"

namespace tessel::ros1 {

class FramePublisher {
 public:
  explicit FramePublisher(ros::Publisher publisher) : publisher_(std::move(publisher)), topic_(publisher_.getTopic()) {}
  const ros::Publisher& handle() const { return publisher_; }
  /// The resolved name, kept: roscpp gives out a copy on every call.
  const std::string& topic() const { return topic_; }

 private:
  ros::Publisher publisher_;
  std::string topic_;
};

/// Advertises `topic`. May wait on the master: run it on the blocking pool.
[[nodiscard]] Result<FramePublisher, RosInterfaceError> create_publisher(std::string_view topic,
                                                                         std::uint32_t queue_size = kRosQueueSize);

/// Hands the frame to roscpp, which queues it for every connected subscriber;
/// returns once roscpp has taken it. With no subscriber it reaches nobody.
[[nodiscard]] Result<Ok, RosInterfaceError> publish(FramePublisher& publisher, const TesselFrame& frame);

/// Encodes frames for TCPROS (length, then body) into a few buffers that it
/// reuses: roscpp holds a message's buffer until every subscriber has been
/// written to, and a buffer is written again only once roscpp has let go of it.
/// One thread at a time.
class FrameEncoder {
 public:
  ros::SerializedMessage encode(const TesselFrame& frame);

 private:
  // More than roscpp's queue of five and the message being written can hold.
  static constexpr std::size_t kBuffers = 16;
  std::array<boost::shared_array<std::uint8_t>, kBuffers> buffers_;
  std::size_t next_ = 0;
};

/// One frame, encoded on the first publish that has a subscriber and shared by
/// the publishes after it.
class EncodedOnce {
 public:
  EncodedOnce(FrameEncoder& encoder, const TesselFrame& frame) : encoder_(encoder), frame_(frame) {}
  const ros::SerializedMessage& get();

 private:
  FrameEncoder& encoder_;
  const TesselFrame& frame_;
  ros::SerializedMessage encoded_;
  bool done_ = false;
};

/// publish for a frame that may go to several topics: it is encoded once.
[[nodiscard]] Result<Ok, RosInterfaceError> publish(FramePublisher& publisher, EncodedOnce& frame);

}  // namespace tessel::ros1
