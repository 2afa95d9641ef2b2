// Handover<T>: a bounded queue from producers on any thread to one asynchronous
// consumer. The consumer waits without holding a thread and resumes on its own
// executor; an item that is ready is taken at once, without a hop. A full queue
// refuses the newest item (a middleware's callback threads must never wait on
// us). close() ends the stream once drained.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessel {

template <class T>
class Handover {
 public:
  enum class Offer { Taken, Full, Closed };

  explicit Handover(std::size_t capacity) : capacity_(capacity) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  /// Appends `item`, or refuses it when `capacity` items wait (Full) or the stream
  /// is closed or the consumer gone (Closed). Never waits. Any thread.
  Offer try_push(T item) { return offer(item); }

  /// Ends the stream: once the waiting items are taken, try_take gives nullopt at
  /// once. Any thread.
  void close() {
    std::unique_ptr<Wake> consumer;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      consumer = std::move(consumer_);  // waits only while nothing is queued
    }
    if (consumer) consumer->wake();
  }

  /// The consumer is gone: waiting items are dropped and every later offer refused.
  void close_consumer() {
    std::lock_guard lock(mutex_);
    consumer_gone_ = true;
    items_.clear();
  }

  /// Whether the consumer is parked in wait_ready() now, waiting for an item.
  bool consumer_waiting() const {
    std::lock_guard lock(mutex_);
    return consumer_ != nullptr;
  }

  /// Takes without waiting; a consumer awaits wait_ready() itself when nothing is
  /// ready (no coroutine of its own per item, each of which costs an allocation):
  /// true when `item` holds the oldest item, or nullopt once the stream is closed
  /// and drained; false when nothing is ready. One consumer at a time.
  bool try_take(std::optional<T>& item) {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      item = std::move(items_.front());
      items_.pop_front();
      return true;
    }
    return closed_;
  }

  /// Waits, without holding a thread, until try_take would succeed: an item is
  /// queued or the stream has ended. The item stays in the queue until taken, so
  /// that it is moved once on the way and not through the wake-up. Resumes on the
  /// awaiting coroutine's executor. One consumer at a time.
  boost::asio::awaitable<void> wait_ready() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          // Something may have arrived, or the stream ended, since the caller looked.
          if (!items_.empty() || closed_) {
            lock.unlock();
            resume(std::move(handler));
            return;
          }
          consumer_ = std::make_unique<WakeHandler<decltype(handler)>>(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

 private:
  struct Wake {
    virtual ~Wake() = default;
    virtual void wake() = 0;
  };

  template <class Handler>
  struct WakeHandler final : Wake {
    explicit WakeHandler(Handler h) : handler(std::move(h)) {}
    void wake() override { resume(std::move(handler)); }
    Handler handler;
  };

  /// Completes `handler` on its own executor, never inline on the caller's thread.
  template <class Handler>
  static void resume(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
  }

  Offer offer(T& item) {
    std::unique_ptr<Wake> consumer;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || consumer_gone_) return Offer::Closed;
      if (items_.size() >= capacity_) return Offer::Full;
      items_.push_back(std::move(item));
      consumer = std::move(consumer_);  // a consumer waits only while nothing is queued
    }
    if (consumer) consumer->wake();
    return Offer::Taken;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // held for a few instructions, never across a wait
  std::deque<T> items_;
  std::unique_ptr<Wake> consumer_;  // set only while items_ is empty
  bool closed_ = false;
  bool consumer_gone_ = false;
};

}  // namespace tessel
