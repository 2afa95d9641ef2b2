// Handover<T>: a bounded queue from producers on any thread to one asynchronous
// consumer. The consumer waits without holding a thread and resumes on its own
// executor; an item that is ready is taken at once, without a hop. The producer
// chooses what a full queue means: try_push drops the newest item (roscpp's
// callback threads must never wait on us), push waits for room without holding a
// thread (a producer that must not run too far ahead), and push_over_capacity
// admits an item that cannot be held back. close() ends the stream once drained.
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
  Offer try_push(T item) { return offer(item, true); }

  /// Appends `item` even when the queue is full; false once closed or unconsumed.
  bool push_over_capacity(T item) { return offer(item, false) == Offer::Taken; }

  /// Waits, without holding a thread, until there is room, then appends `item`;
  /// false (the item dropped) once the stream is closed or the consumer is gone.
  /// Resumes on the awaiting coroutine's executor. One waiting producer at a time.
  boost::asio::awaitable<bool> push(T item) {
    switch (offer(item, true)) {
      case Offer::Taken:
        co_return true;
      case Offer::Closed:
        co_return false;
      case Offer::Full:
        break;
    }
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        [this, &item](auto handler) {
          std::unique_lock lock(mutex_);
          // The queue may have drained since the offer, and the consumer may wait
          // already: it takes the item itself, or it would sit behind the next one.
          if (closed_ || consumer_gone_ || items_.size() < capacity_) {
            const bool taken = !closed_ && !consumer_gone_;
            std::unique_ptr<Wake> consumer;
            if (taken) {
              items_.push_back(std::move(item));
              consumer = std::move(consumer_);
            }
            lock.unlock();
            if (consumer) consumer->wake();
            resume(std::move(handler), taken);
            return;
          }
          waiting_item_.emplace(std::move(item));
          producer_ = make_pending<bool>(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

  /// Ends the stream: once the waiting items are taken, every take gives nullopt
  /// at once. A waiting producer's item is dropped. Any thread.
  void close() {
    std::unique_ptr<Wake> consumer;
    std::unique_ptr<Pending<bool>> producer;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      consumer = std::move(consumer_);  // waits only while nothing is queued
      producer = release_producer();
    }
    if (consumer) consumer->wake();
    if (producer) producer->complete(false);
  }

  /// The consumer is gone: waiting items are dropped and every later push refused.
  void close_consumer() {
    std::unique_ptr<Pending<bool>> producer;
    {
      std::lock_guard lock(mutex_);
      consumer_gone_ = true;
      items_.clear();
      producer = release_producer();
    }
    if (producer) producer->complete(false);
  }

  /// Whether the consumer is parked in take() or wait_ready() now, waiting for an item.
  bool consumer_waiting() const {
    std::lock_guard lock(mutex_);
    return consumer_ != nullptr;
  }

  /// Whether a producer is parked in push() now, waiting for room.
  bool producer_waiting() const {
    std::lock_guard lock(mutex_);
    return producer_ != nullptr;
  }

  /// The oldest item, or nullopt once the stream is closed and drained. Resumes
  /// on the awaiting coroutine's executor. One consumer at a time.
  boost::asio::awaitable<std::optional<T>> take() {
    std::optional<T> item;
    while (!try_take(item)) co_await wait_ready();
    co_return item;
  }

  /// take() without waiting, for a consumer that awaits wait_ready() itself (each
  /// nested coroutine costs an allocation): true when `item` holds the oldest item,
  /// or nullopt once the stream is closed and drained; false when nothing is ready.
  bool try_take(std::optional<T>& item) {
    std::unique_ptr<Pending<bool>> producer;
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        item = pop_front_locked(producer);
      } else {
        ended = closed_;
      }
    }
    if (producer) producer->complete(true);
    return item || ended;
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
  template <class Arg>
  struct Pending {
    virtual ~Pending() = default;
    virtual void complete(Arg arg) = 0;
  };

  template <class Arg, class Handler>
  struct PendingHandler final : Pending<Arg> {
    explicit PendingHandler(Handler h) : handler(std::move(h)) {}
    void complete(Arg arg) override { resume(std::move(handler), std::move(arg)); }
    Handler handler;
  };

  template <class Arg, class Handler>
  static std::unique_ptr<Pending<Arg>> make_pending(Handler handler) {
    return std::make_unique<PendingHandler<Arg, Handler>>(std::move(handler));
  }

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
  template <class Handler, class Arg>
  static void resume(Handler handler, Arg arg) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [handler = std::move(handler), arg = std::move(arg)]() mutable {
      std::move(handler)(std::move(arg));
    });
  }

  template <class Handler>
  static void resume(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
  }

  Offer offer(T& item, bool bounded) {
    std::unique_ptr<Wake> consumer;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || consumer_gone_) return Offer::Closed;
      if (bounded && items_.size() >= capacity_) return Offer::Full;
      items_.push_back(std::move(item));
      consumer = std::move(consumer_);  // a consumer waits only while nothing is queued
    }
    if (consumer) consumer->wake();
    return Offer::Taken;
  }

  /// With the mutex held: the oldest item; a waiting producer's item moves in
  /// behind it and the producer is handed back to be resumed.
  T pop_front_locked(std::unique_ptr<Pending<bool>>& producer) {
    T item = std::move(items_.front());
    items_.pop_front();
    if (producer_ && items_.size() < capacity_) {
      items_.push_back(std::move(*waiting_item_));
      waiting_item_.reset();
      producer = std::move(producer_);
    }
    return item;
  }

  /// With the mutex held: the waiting producer, its item dropped.
  std::unique_ptr<Pending<bool>> release_producer() {
    waiting_item_.reset();
    return std::move(producer_);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // held for a few instructions, never across a wait
  std::deque<T> items_;
  std::unique_ptr<Wake> consumer_;           // set only while items_ is empty
  std::unique_ptr<Pending<bool>> producer_;  // set only while items_ is full
  std::optional<T> waiting_item_;            // the waiting producer's item
  bool closed_ = false;
  bool consumer_gone_ = false;
};

}  // namespace tessel
