#include "bridge/send_queue.hpp"

#include <optional>
#include <utility>

#include "startup/fatal.hpp"

namespace tessel::bridge {

boost::asio::awaitable<CanFrame> SendQueue::next_frame() {
  // Not through take(): each nested coroutine costs the sending task an allocation.
  std::optional<CanFrame> frame;
  if (!queue_->try_take(frame)) frame = co_await queue_->wait_take();
  // While the adapter's subscription exists the middleware holds the producer;
  // an ended queue means that invariant broke.
  if (!frame) fatal_missing();
  co_return std::move(*frame);
}

}  // namespace tessel::bridge
