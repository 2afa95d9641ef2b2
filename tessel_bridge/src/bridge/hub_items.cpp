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

// Bits 29 to 31 set: the identifier cannot be a 29-bit extended one.
constexpr std::uint32_t kFirstInvalidChannelIndex = 32;

void publish_or_stop(FrameSink& publishers, std::size_t channel, const hub::OrvStdCanMsg& frame,
                     HubItemCounts& counts) {
  // A fresh conversion per copy: each copy carries its own wall-clock reading.
  if (auto published = publishers.publish(channel, hub_frame_to_ros(frame)); !published) {
    fatal_unexpected(published.error().debug());
  }
  counts.published[channel].add();
}

Result<Ok, ErrorValue> handle_can_frame(const hub::OrvStdCanMsg& frame, FrameSink& publishers, HubItemCounts& counts,
                                        Logger& log) {
  if (!frame.ext_id) {
    counts.standard_id.add();
    return Ok{};
  }
  const std::uint32_t channel = frame.id >> 24;
  if (channel >= kFirstInvalidChannelIndex) {
    counts.invalid_channel.add();
    TESSEL_WARN(log, "Received message with invalid id_c: " + std::to_string(channel));
    return Ok{};
  }
  if (channel >= publishers.channel_count()) {
    counts.unrouted_channel.add();
    return Ok{};
  }
  publish_or_stop(publishers, 0, frame, counts);
  publish_or_stop(publishers, channel, frame, counts);
  return Ok{};
}

Result<Ok, ErrorValue> handle_binary(const std::vector<std::uint8_t>& payload, FrameSink& publishers,
                                     HubItemCounts& counts, Logger& log) {
  auto decoded = hub::decode_bridge_message(payload);
  if (!decoded) {
    counts.undecodable.add();
    TESSEL_ERROR(log, "Error decoding message: " + decoded.error().debug());
    return Err{ErrorValue{decoded.error().display(), {}}};
  }
  const auto& msg = decoded.value().msg;
  if (const auto* frame = std::get_if<hub::OrvStdCanMsg>(&msg)) {
    return handle_can_frame(*frame, publishers, counts, log);
  }
  if (const auto* loss = std::get_if<hub::LossIndication>(&msg)) {
    counts.loss_w2c.add(loss->w2c);
    counts.loss_c2w.add(loss->c2w);
    counts.loss_err.add(loss->err);
    TESSEL_WARN(log, "Received loss indication: " + hub::debug_form(*loss));
    return Ok{};
  }
  counts.empty.add();
  TESSEL_WARN(log, "Received empty message from peer");
  return Ok{};
}

}  // namespace

Result<Ok, ErrorValue> handle_hub_item(const HubItem& item, FrameSink& publishers, HubItemCounts& counts,
                                       Logger& log) {
  switch (item.kind) {
    case HubItem::Kind::Binary:
      return handle_binary(item.payload, publishers, counts, log);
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
      counts.text.add();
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
