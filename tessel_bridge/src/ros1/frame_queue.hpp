// The bounded hand-over between roscpp's callback threads and one asynchronous
// consumer. The producer never waits (a full queue drops the newest frame); the
// consumer waits without holding a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "ros1/frame.hpp"

namespace tessel::ros1 {

inline constexpr std::size_t kFrameQueueCapacity = 5;

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity = kFrameQueueCapacity) : capacity_(capacity) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  /// Appends the frame, or drops it when `capacity` frames are waiting or the
  /// receiving end is gone. True when it was taken. Never waits on the consumer.
  bool offer(TesselFrame frame);

  /// The producing end is gone: once empty, the queue has ended.
  void close_producer();
  /// The receiving end is gone: every later frame is dropped.
  void close_receiver();

  /// The oldest frame, or nullopt once the queue has ended; resumes the caller on
  /// `executor`. One consumer at a time.
  boost::asio::awaitable<std::optional<TesselFrame>> take(boost::asio::any_io_executor executor);

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::optional<TesselFrame> frame) = 0;
  };
  template <class Handler>
  struct PendingTake;

  const std::size_t capacity_;
  std::mutex mutex_;  // held for a few instructions on either side, never across a wait
  std::deque<TesselFrame> frames_;
  std::unique_ptr<Waiter> waiter_;
  bool producer_open_ = true;
  bool receiver_open_ = true;
};

}  // namespace tessel::ros1
