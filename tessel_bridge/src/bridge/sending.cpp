#include "bridge/sending.hpp"

#include <cinttypes>
#include <cstdio>
#include <utility>
#include <variant>

#include "bridge/convert.hpp"
#include "hub/schema.hpp"

namespace tessel::bridge {

boost::asio::awaitable<FatalFailure> sending_task(hub::HubSender sender, FrameSource& source, SendCounts& counts,
                                                  Logger& log) {
  // One message for every frame: its data keeps its room.
  hub::CanBridgeMessage message{hub::OrvStdCanMsg{}};
  auto& hub_frame = std::get<hub::OrvStdCanMsg>(message.msg);
  CanFrame frame;
  for (;;) {
    while (!source.try_take(frame)) {
      if (source.ended()) co_return FatalFailure::missing();
      co_await source.wait_for_frame();
    }
    auto converted = to_hub_into(frame, hub_frame);
    if (!converted) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "Refusing to send frame with id 0x%08" PRIX32
                    " and len %u: a TesselFrame carries at most 8 data bytes",
                    converted.error().id, static_cast<unsigned>(converted.error().len));
      counts.add("refused_len");
      TESSEL_WARN(log, text);
      continue;
    }
    // Most frames go straight to the socket; one that cannot waits for its write.
    auto sent = hub::send_to_hub_now(sender, message);
    if (!sent) co_return FatalFailure::unexpected(std::move(sent).error());
    if (*sent == hub::SendProgress::Unfinished) {
      if (auto finished = co_await hub::finish_send_to_hub(sender); !finished) {
        co_return FatalFailure::unexpected(std::move(finished).error());
      }
    }
    counts.add("sent");
  }
}

}  // namespace tessel::bridge
