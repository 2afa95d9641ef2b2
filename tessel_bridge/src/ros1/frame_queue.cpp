/*
 * Hands frames from producer threads to one coroutine consumer under a single mutex. offer appends
 * to the bounded deque or, when a take is parked, passes the frame straight to it. take pops a
 * queued frame or parks a PendingTake in waiter_. Each waiter is completed after the lock is
 * released, and its handler is posted to the consumer's executor. close_producer wakes a parked
 * take with nullopt, and close_receiver makes later offers fail.
 */
#include "ros1/frame_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tessel::ros1 {

template <class Handler>
struct FrameQueue::PendingTake final : FrameQueue::Waiter {
  PendingTake(Handler handler, boost::asio::any_io_executor executor)
      : handler(std::move(handler)), executor(std::move(executor)) {}

  void complete(std::optional<TesselFrame> frame) override {
    // Posting keeps the consumer's resumption on its own executor, not on the thread that called
    // offer or close_producer.
    boost::asio::post(executor, [handler = std::move(handler), frame = std::move(frame)]() mutable {
      std::move(handler)(std::move(frame));
    });
  }

  Handler handler;
  boost::asio::any_io_executor executor;
};

bool FrameQueue::offer(TesselFrame frame) {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!receiver_open_) return false;
    if (!waiter_) {
      // With capacity 5 and five frames waiting, the sixth offer returns false and that frame is
      // dropped.
      if (frames_.size() >= capacity_) return false;
      frames_.push_back(std::move(frame));
      return true;
    }
    // A waiter exists only while the queue is empty.
    waiter = std::move(waiter_);
  }
  waiter->complete(std::move(frame));
  return true;
}

void FrameQueue::close_producer() {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    producer_open_ = false;
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->complete(std::nullopt);
}

void FrameQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
  frames_.clear();
}

boost::asio::awaitable<std::optional<TesselFrame>> FrameQueue::take(boost::asio::any_io_executor executor) {
  {
    std::lock_guard lock(mutex_);
    if (!frames_.empty()) {
      TesselFrame frame = std::move(frames_.front());
      frames_.pop_front();
      co_return frame;
    }
    if (!producer_open_) co_return std::nullopt;
  }
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(std::optional<TesselFrame>)>(
      [this, executor](auto handler) {
        using Handler = decltype(handler);
        std::unique_lock lock(mutex_);
        // Something may have arrived between the check above and now.
        if (!frames_.empty() || !producer_open_) {
          std::optional<TesselFrame> frame;
          if (!frames_.empty()) {
            frame = std::move(frames_.front());
            frames_.pop_front();
          }
          // Released before completing, so the mutex is never held while the handler is posted.
          lock.unlock();
          PendingTake<Handler>(std::move(handler), executor).complete(std::move(frame));
          return;
        }
        // Parked under the lock that offer takes, so a frame offered after this goes to the waiter
        // instead of the deque.
        waiter_ = std::make_unique<PendingTake<Handler>>(std::move(handler), executor);
      },
      boost::asio::use_awaitable);
}

}  // namespace tessel::ros1
