// The send subscription, the ROS 1 FrameSource: roscpp's threads put received
// frames into a queue of five that never makes them wait (a full queue drops the
// newest frame, and counts it), and one consumer takes them in order without
// blocking a thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include <ros/subscriber.h>

#include "base/handover.hpp"
#include "base/result.hpp"
#include "bridge/ports.hpp"
#include "ros1/frame.hpp"
#include "ros1/node.hpp"

namespace tessel::ros1 {

/// Frames received and not yet taken by the sending task.
inline constexpr std::size_t kFrameQueueCapacity = 5;
using FrameQueue = Handover<TesselFrame>;
/// Frames that met a full queue; roscpp's callback threads add to it.
using DroppedFrames = std::atomic<std::uint64_t>;

class FrameSubscription final : public bridge::FrameSource {
 public:
  FrameSubscription(ros::Subscriber subscriber, std::shared_ptr<FrameQueue> queue,
                    std::shared_ptr<const DroppedFrames> dropped);
  FrameSubscription(FrameSubscription&&) noexcept = default;
  FrameSubscription& operator=(FrameSubscription&&) noexcept;
  ~FrameSubscription() override;

  const ros::Subscriber& handle() const { return subscriber_; }
  /// Readable from any thread, for as long as anyone holds it.
  std::shared_ptr<const DroppedFrames> dropped_frames() const { return dropped_; }

  /// The oldest queued frame, as the core takes it (from_tessel_frame).
  bool try_take(bridge::CanFrame& frame) override;
  boost::asio::awaitable<void> wait_for_frame() override { return queue_->wait_ready(); }
  std::uint64_t dropped() const override { return dropped_->load(std::memory_order_relaxed); }

 private:
  friend boost::asio::awaitable<TesselFrame> next_frame(FrameSubscription&);
  ros::Subscriber subscriber_;
  std::shared_ptr<FrameQueue> queue_;
  std::shared_ptr<const DroppedFrames> dropped_;
};

/// Subscribes to `topic`. May wait on the master: run it on the blocking pool.
[[nodiscard]] Result<FrameSubscription, RosInterfaceError> create_subscription(std::string_view topic);

/// Waits, without blocking a thread, for the oldest queued frame; resumes on the
/// awaiting coroutine's executor. One caller at a time.
boost::asio::awaitable<TesselFrame> next_frame(FrameSubscription& subscription);

}  // namespace tessel::ros1
