// The consumer end of the core's send queue, for the DDS tests only: the core
// library that defines it still links roscpp, which the adapter must not.
#include <stdexcept>

#include "bridge/send_queue.hpp"

namespace tessel::bridge {

boost::asio::awaitable<CanFrame> SendQueue::next_frame() {
  auto frame = co_await queue_->take();
  if (!frame) throw std::logic_error("send queue ended");
  co_return *frame;
}

}  // namespace tessel::bridge
