#include "bridge/send_queue.hpp"

#include <optional>
#include <utility>

namespace tessel::bridge {

bool SendQueue::try_take(CanFrame& frame) {
  std::optional<CanFrame> item;
  if (!queue_->try_take(item)) return false;
  // While the adapter's subscription exists the middleware holds the producer;
  // an ended queue means that invariant broke, which ended() tells the taker.
  if (!item) {
    ended_ = true;
    return false;
  }
  frame = *item;
  return true;
}

}  // namespace tessel::bridge
