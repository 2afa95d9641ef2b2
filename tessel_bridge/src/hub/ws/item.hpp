// What the link's receiving half hands over: one WebSocket message or control
// frame, or how the link ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessel::hub {

/// One item from the receiving half.
struct HubItem {
  enum class Kind { Binary, Text, Ping, Pong, Close, Error, End };
  Kind kind = Kind::End;
  std::vector<std::uint8_t> payload;  ///< Binary: the message; Ping/Pong: the payload
  std::string text;                   ///< Text: the text; Error: its debug description; Close: the reason
  std::optional<std::uint16_t> close_code;
};

/// What a relay does with each item: true to go on to the next.
using ItemHandler = std::function<bool(const HubItem&)>;

}  // namespace tessel::hub
