// The send side's queue of five, for any adapter: the middleware's callback
// threads offer frames and never wait (a full queue drops the newest frame and
// counts it); the sending task takes them in order without holding a thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/handover.hpp"
#include "bridge/can_frame.hpp"
#include "bridge/ports.hpp"

namespace tessel::bridge {

/// The design's queue of five; a program may give another (a CAN bus sends in bursts).
inline constexpr std::size_t kSendQueueCapacity = 5;

class SendQueue final : public FrameSource {
 public:
  explicit SendQueue(std::size_t capacity = kSendQueueCapacity)
      : queue_(std::make_shared<Handover<CanFrame>>(capacity)) {}
  ~SendQueue() override { queue_->close_consumer(); }

  /// What the middleware's callback holds: it may outlive the SendQueue, and
  /// ends the stream when the middleware lets go of it.
  class Producer {
   public:
    Producer(std::shared_ptr<Handover<CanFrame>> queue, std::shared_ptr<std::atomic<std::uint64_t>> dropped)
        : queue_(std::move(queue)), dropped_(std::move(dropped)) {}
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;
    ~Producer() { queue_->close(); }

    /// Any thread; never waits.
    void offer(const CanFrame& frame) {
      if (queue_->try_push(frame) == Handover<CanFrame>::Offer::Full) {
        dropped_->fetch_add(1, std::memory_order_relaxed);
      }
    }

   private:
    std::shared_ptr<Handover<CanFrame>> queue_;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  };

  /// The producing end; make one, and hand it to the middleware's callback.
  std::shared_ptr<Producer> producer() const { return std::make_shared<Producer>(queue_, dropped_); }

  bool try_take(CanFrame& frame) override;
  boost::asio::awaitable<void> wait_for_frame() override { return queue_->wait_ready(); }
  std::uint64_t dropped() const override { return dropped_->load(std::memory_order_relaxed); }
  bool ended() const override { return ended_; }

 private:
  bool ended_ = false;  // the consumer's own: set by try_take
  std::shared_ptr<Handover<CanFrame>> queue_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tessel::bridge
