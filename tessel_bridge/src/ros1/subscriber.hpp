// The send subscription: roscpp's threads put received frames into a queue of
// five that never makes them wait (a full queue drops the newest frame), and one
// consumer takes them in order without blocking a thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include <ros/subscriber.h>

#include "base/handover.hpp"
#include "base/result.hpp"
#include "ros1/frame.hpp"
#include "ros1/node.hpp"

namespace tessel::ros1 {

/// Frames received and not yet taken by the sending task.
inline constexpr std::size_t kFrameQueueCapacity = 5;
using FrameQueue = Handover<TesselFrame>;

class FrameSubscription {
 public:
  FrameSubscription(ros::Subscriber subscriber, std::shared_ptr<FrameQueue> queue);
  FrameSubscription(FrameSubscription&&) noexcept = default;
  FrameSubscription& operator=(FrameSubscription&&) noexcept;
  ~FrameSubscription();

  const ros::Subscriber& handle() const { return subscriber_; }

 private:
  friend boost::asio::awaitable<TesselFrame> next_frame(FrameSubscription&);
  ros::Subscriber subscriber_;
  std::shared_ptr<FrameQueue> queue_;
};

/// Subscribes to `topic`. May wait on the master: run it on the blocking pool.
[[nodiscard]] Result<FrameSubscription, RosInterfaceError> create_subscription(std::string_view topic);

/// Waits, without blocking a thread, for the oldest queued frame; resumes on the
/// awaiting coroutine's executor. One caller at a time.
boost::asio::awaitable<TesselFrame> next_frame(FrameSubscription& subscription);

}  // namespace tessel::ros1
