#include "bridge/sending.hpp"

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "bridge/convert.hpp"
#include "hub/schema.hpp"

namespace tessel::bridge {

boost::asio::awaitable<FatalFailure> sending_task(SenderSlot& slot, FrameSource& source, SendCounts& counts,
                                                  Logger& log) {
  // One message for every frame: its data keeps its room.
  hub::CanBridgeMessage message{hub::OrvStdCanMsg{}};
  auto& hub_frame = std::get<hub::OrvStdCanMsg>(message.msg);
  CanFrame frame;
  std::optional<hub::HubSender> sender;
  std::uint64_t link = 0;
  const auto let_go = [&] {
    if (sender && slot.release) slot.release(std::move(*sender));
    sender.reset();
  };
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
    if (slot.next) {
      let_go();
      sender = std::move(slot.next);
      slot.next.reset();
      link = slot.next_link;
    }
    // A link that was lost before the task sent on it, or while it held it.
    if (sender && link <= slot.lost_link) let_go();
    if (!sender) {
      counts.add("dropped_link_down");
      continue;
    }
    // Most frames go straight to the socket; one that cannot waits for its write.
    std::optional<std::string> failed;
    auto sent = hub::send_to_hub_now(*sender, message);
    if (!sent) {
      failed = std::move(sent).error();
    } else if (*sent == hub::SendProgress::Unfinished) {
      if (auto finished = co_await hub::finish_send_to_hub(*sender); !finished) failed = std::move(finished).error();
    }
    if (failed) {
      // The link is broken: this frame and the next ones until a link opens again have nowhere to go.
      counts.add("dropped_link_down");
      let_go();
      if (slot.on_send_failed) slot.on_send_failed(link, std::move(*failed));
      continue;
    }
    counts.add("sent");
  }
}

}  // namespace tessel::bridge
