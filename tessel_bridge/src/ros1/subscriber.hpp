// The send subscription, the ROS 1 FrameSource: roscpp's callback converts each
// received TesselFrame and offers it to the core's queue of five
// (bridge::SendQueue), which never makes roscpp's threads wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include <ros/subscriber.h>

#include "base/result.hpp"
#include "bridge/ports.hpp"
#include "bridge/send_queue.hpp"
#include "ros1/node.hpp"

namespace tessel::ros1 {

class FrameSubscription final : public bridge::FrameSource {
 public:
  FrameSubscription(ros::Subscriber subscriber, std::unique_ptr<bridge::SendQueue> queue)
      : queue_(std::move(queue)), subscriber_(std::move(subscriber)) {}

  bool try_take(bridge::CanFrame& frame) override { return queue_->try_take(frame); }
  boost::asio::awaitable<void> wait_for_frame() override { return queue_->wait_for_frame(); }
  std::uint64_t dropped() const override { return queue_->dropped(); }

 private:
  std::unique_ptr<bridge::SendQueue> queue_;
  ros::Subscriber subscriber_;
};

/// Subscribes to `topic`. May wait on the master: run it on the blocking pool.
/// roscpp's queue and the send queue hold `queue_size` frames each.
[[nodiscard]] Result<FrameSubscription, RosInterfaceError> create_subscription(
    std::string_view topic, std::uint32_t queue_size = kRosQueueSize);

}  // namespace tessel::ros1
