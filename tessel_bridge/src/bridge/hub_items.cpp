#include "bridge/hub_items.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "bridge/convert.hpp"
#include "hub/schema.hpp"
#include "startup/fatal.hpp"

namespace tessel::bridge {
namespace {

using hub::HubItem;

void publish_or_stop(FrameSink& frames, std::size_t channel, const CanFrame& frame, HubItemCounts& counts) {
  if (auto published = frames.publish_on_all_and(channel, frame); !published) {
    fatal_unexpected(published.error().debug);
  }
  counts.published[0].add();
  counts.published[channel].add();
}

Result<Ok, ErrorValue> handle_can_frame(const hub::OrvStdCanMsg& hub_frame, FrameSink& frames, HubItemCounts& counts,
                                        Logger& log) {
  if (!hub_frame.ext_id) {
    counts.add("standard_id");
    return Ok{};
  }
  const CanFrame frame = from_hub(hub_frame);
  // Bits 29 to 31 set: the identifier cannot be a 29-bit extended one.
  const std::uint8_t channel = frame.id.channel();
  if (channel >= kFirstInvalidChannel) {
    counts.add("invalid_channel");
    TESSEL_WARN(log, "Received message with invalid id_c: " + std::to_string(channel));
    return Ok{};
  }
  if (channel >= kChannelCount) {
    counts.add("unrouted_channel");
    return Ok{};
  }
  publish_or_stop(frames, channel, frame, counts);
  return Ok{};
}

Result<Ok, ErrorValue> handle_binary(const std::vector<std::uint8_t>& payload, FrameSink& frames, HubItemCounts& counts,
                                     Logger& log) {
  auto decoded = hub::decode_bridge_message(payload);
  if (!decoded) {
    counts.add("undecodable");
    TESSEL_ERROR(log, "Error decoding message: " + decoded.error().debug());
    return Err{ErrorValue{decoded.error().display(), {}}};
  }
  const auto& msg = decoded.value().msg;
  if (const auto* frame = std::get_if<hub::OrvStdCanMsg>(&msg)) {
    return handle_can_frame(*frame, frames, counts, log);
  }
  if (const auto* loss = std::get_if<hub::LossIndication>(&msg)) {
    counts.add("loss_w2c", loss->w2c);
    counts.add("loss_c2w", loss->c2w);
    counts.add("loss_err", loss->err);
    TESSEL_WARN(log, "Received loss indication: " + hub::debug_form(*loss));
    return Ok{};
  }
  counts.add("empty");
  TESSEL_WARN(log, "Received empty message from peer");
  return Ok{};
}

}  // namespace

Result<Ok, ErrorValue> handle_hub_item(const HubItem& item, FrameSink& frames, HubItemCounts& counts, Logger& log) {
  switch (item.kind) {
    case HubItem::Kind::Binary:
      return handle_binary(item.payload, frames, counts, log);
    case HubItem::Kind::End:
      TESSEL_ERROR(log, "Received NULL message from websocket");
      return Err{ErrorValue{"Got none", {}}};
    case HubItem::Kind::Error: {
      const std::string error = escape_controls(item.text);
      TESSEL_ERROR(log, "Error receiving message from websocket: " + error);
      return Err{ErrorValue{error, {}}};
    }
    case HubItem::Kind::Text: {
      // The hub's own words, escaped: they must not drive the operator's terminal,
      // forge log lines or be cut short at a NUL.
      counts.add("text");
      const std::string said = escape_controls(item.text);
      TESSEL_ERROR(log, "Peer said " + said);
      return Err{ErrorValue{said, {}}};
    }
    case HubItem::Kind::Ping:
    case HubItem::Kind::Pong:
    case HubItem::Kind::Close:
      return Ok{};
  }
  return Ok{};
}

}  // namespace tessel::bridge
