#include "ros1/subscriber.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <ros/exception.h>
#include <ros/node_handle.h>
#include <ros/subscribe_options.h>
#include <ros/transport_hints.h>

#include "startup/fatal.hpp"

namespace tessel::ros1 {
namespace {

// The producing end: lives as long as roscpp keeps the callback, and ends the
// queue when roscpp lets go of it.
class FrameProducer {
 public:
  FrameProducer(std::shared_ptr<FrameQueue> queue, std::shared_ptr<DroppedFrames> dropped)
      : queue_(std::move(queue)), dropped_(std::move(dropped)) {}
  FrameProducer(const FrameProducer&) = delete;
  FrameProducer& operator=(const FrameProducer&) = delete;
  ~FrameProducer() { queue_->close(); }

  // A full queue drops the frame: roscpp's thread must never wait on the bridge.
  void operator()(const TesselFrame::ConstPtr& frame) {
    if (queue_->try_push(*frame) == FrameQueue::Offer::Full) dropped_->fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<FrameQueue> queue_;
  std::shared_ptr<DroppedFrames> dropped_;
};

}  // namespace

FrameSubscription::FrameSubscription(ros::Subscriber subscriber, std::shared_ptr<FrameQueue> queue,
                                     std::shared_ptr<const DroppedFrames> dropped)
    : subscriber_(std::move(subscriber)), queue_(std::move(queue)), dropped_(std::move(dropped)) {}

FrameSubscription& FrameSubscription::operator=(FrameSubscription&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close_consumer();
    subscriber_ = std::move(other.subscriber_);
    queue_ = std::move(other.queue_);
    dropped_ = std::move(other.dropped_);
  }
  return *this;
}

FrameSubscription::~FrameSubscription() {
  if (queue_) queue_->close_consumer();
}

Result<FrameSubscription, RosInterfaceError> create_subscription(std::string_view topic) {
  const std::string name(topic);
  auto queue = std::make_shared<FrameQueue>(kFrameQueueCapacity);
  auto dropped = std::make_shared<DroppedFrames>(0);
  auto producer = std::make_shared<FrameProducer>(queue, dropped);
  try {
    ros::NodeHandle node;
    // The global callback queue, served by the node's spinner thread.
    auto options = ros::SubscribeOptions::create<TesselFrame>(
        name, kRosQueueSize, [producer](const TesselFrame::ConstPtr& frame) { (*producer)(frame); },
        ros::VoidConstPtr(), nullptr);
    // Frames for the bus should not wait for Nagle's algorithm on the publisher's side.
    options.transport_hints = ros::TransportHints().tcpNoDelay();
    ros::Subscriber subscriber = node.subscribe(options);
    if (!subscriber) return Err{RosInterfaceError::ros_error("Failed to subscribe to [" + name + "]")};
    return FrameSubscription(std::move(subscriber), std::move(queue), std::move(dropped));
  } catch (const ros::Exception& e) {
    return Err{RosInterfaceError::ros_error(e.what())};
  }
}

boost::asio::awaitable<TesselFrame> next_frame(FrameSubscription& subscription) {
  std::optional<TesselFrame> frame = co_await subscription.queue_->take();
  // While the subscription exists roscpp holds its callback; an ended queue
  // means that invariant broke.
  if (!frame) fatal_missing();
  co_return std::move(*frame);
}

bool FrameSubscription::try_take(bridge::CanFrame& frame) {
  std::optional<TesselFrame> queued;
  if (!queue_->try_take(queued)) return false;
  if (!queued) fatal_missing();
  frame = from_tessel_frame(*queued);
  return true;
}

}  // namespace tessel::ros1
