#include "bridge/send_queue.hpp"

#include <optional>
#include <utility>

#include "startup/fatal.hpp"

namespace tessel::bridge {

bool SendQueue::try_take(CanFrame& frame) {
  std::optional<CanFrame> item;
  if (!queue_->try_take(item)) return false;
  // While the adapter's subscription exists the middleware holds the producer;
  // an ended queue means that invariant broke.
  if (!item) fatal_missing();
  frame = *item;
  return true;
}

}  // namespace tessel::bridge
