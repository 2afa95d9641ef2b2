// Beast reports pings, pongs and the close only to its control callback, in the
// middle of a read. The tests that hold the link's relay against Beast alone
// record them as items, in the order Beast saw them.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hub/ws/item.hpp"

namespace tessel::hub::testing {

/// Makes `ws` append a ping, pong or close to `items` as it reads them. `Item` is
/// built as {kind, content, close code}.
template <class Item, class WebSocket>
void record_control_frames(WebSocket& ws, std::vector<Item>& items) {
  namespace websocket = boost::beast::websocket;
  using Kind = HubItem::Kind;
  ws.control_callback([&ws, &items](websocket::frame_type kind, boost::beast::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping:
        items.push_back({Kind::Ping, std::string(payload), {}});
        break;
      case websocket::frame_type::pong:
        items.push_back({Kind::Pong, std::string(payload), {}});
        break;
      case websocket::frame_type::close: {
        const auto& reason = ws.reason();
        std::optional<std::uint16_t> code;
        if (reason.code != websocket::close_code::none) code = reason.code;
        items.push_back({Kind::Close, std::string(reason.reason.data(), reason.reason.size()), code});
        break;
      }
    }
  });
}

}  // namespace tessel::hub::testing
