#include "ros1/publisher.hpp"

#include <ros/exception.h>
#include <ros/node_handle.h>
#include <ros/serialization.h>
#include <ros/topic_manager.h>

namespace tessel::ros1 {

Result<FramePublisher, RosInterfaceError> create_publisher(std::string_view topic, std::uint32_t queue_size) {
  const std::string name(topic);
  try {
    ros::NodeHandle node;
    ros::Publisher publisher = node.advertise<TesselFrame>(name, queue_size);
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

namespace tessel::ros1 {

ros::SerializedMessage FrameEncoder::encode(const TesselFrame& frame) {
  namespace ser = ros::serialization;
  const std::uint32_t body = ser::serializationLength(frame);
  const std::size_t size = body + sizeof body;
  // TesselFrame has a fixed size, so every buffer fits every frame.
  static constexpr std::uint32_t kBody = 25;
  auto& buffer = buffers_[next_];
  next_ = (next_ + 1) % kBuffers;
  if (!buffer || buffer.use_count() != 1 || body != kBody) buffer.reset(new std::uint8_t[size]);
  ser::OStream stream(buffer.get(), static_cast<std::uint32_t>(size));
  ser::serialize(stream, body);
  ros::SerializedMessage message(buffer, size);
  message.message_start = stream.getData();
  ser::serialize(stream, frame);
  return message;
}

const ros::SerializedMessage& EncodedOnce::get() {
  if (!done_) {
    encoded_ = encoder_.encode(frame_);
    done_ = true;
  }
  return encoded_;
}

Result<Ok, RosInterfaceError> publish(FramePublisher& publisher, EncodedOnce& frame) {
  if (!publisher.handle()) return Err{RosInterfaceError::ros_error("Call to publish() on an invalid Publisher")};
  try {
    // What ros::Publisher does with a message it encodes itself (it keeps this
    // overload private); roscpp asks for the bytes only when a subscriber needs them.
    ros::SerializedMessage message;
    ros::TopicManager::instance()->publish(
        publisher.topic(), [&frame] { return frame.get(); }, message);
  } catch (const ros::Exception& e) {
    return Err{RosInterfaceError::ros_error(e.what())};
  }
  return Ok{};
}

}  // namespace tessel::ros1
