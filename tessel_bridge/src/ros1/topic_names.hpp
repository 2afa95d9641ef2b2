// The ROS 1 topic names: one receive topic per channel of the channel table
// (bridge/can_frame.hpp) and the one send topic.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bridge/can_frame.hpp"

namespace tessel::ros1 {

using bridge::kChannelCount;
using bridge::kChannelNames;

inline constexpr std::string_view kReceiveTopicPrefix = "/tessel_topics/com_recv_";
inline constexpr std::string_view kSendTopic = "/tessel_topics/com_send_tsl";

/// "/tessel_topics/com_recv_" + the channel's name; `index` < kChannelCount.
inline std::string receive_topic(std::size_t index) {
  return std::string(kReceiveTopicPrefix) + std::string(kChannelNames.at(index));
}

}  // namespace tessel::ros1
