/*
 * Applies the per-item rules to items from the hub. sort_hub_item classifies each item and decodes
 * binary payloads into caller-owned storage. handle_hub_item then visits the sorted form to count,
 * log, publish and decide whether the bridge loop gets a fault. Frames pass through
 * handle_can_frame, which filters by identifier kind and channel before publish, and publish bumps
 * the published counts.
 */
#include "bridge/hub_items.hpp"

#include <cstdint>
#include <string>
#include <variant>

#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "bridge/convert.hpp"

namespace tessel::bridge {
namespace {

using hub::HubItem;

Result<Ok, ItemFault> publish(FrameSink& frames, std::size_t channel, const CanFrame& frame, HubItemCounts& counts) {
  // Counts change only after the publish succeeded. A failure passes the sink's PortError up as
  // the item's fault.
  if (auto published = frames.publish_on_all_and(channel, frame); !published) {
    return Err{ItemFault{std::move(published).error()}};
  }
  counts.published[0].add();
  // For channel 0 this is a second add to [0], which is what frames_published in accounting.cpp
  // divides out.
  counts.published[channel].add();
  return Ok{};
}

Result<Ok, ItemFault> handle_can_frame(const hub::OrvStdCanMsg& hub_frame, FrameSink& frames, HubItemCounts& counts,
                                       Logger& log) {
  // Standard-identifier frames are counted and dropped without a log line.
  if (!hub_frame.ext_id) {
    counts.add("standard_id");
    return Ok{};
  }
  const CanFrame frame = from_hub(hub_frame);
  // Bits 29 to 31 set: the identifier cannot be a 29-bit extended one.
  const std::uint8_t channel = frame.id.channel();
  // The invalid-channel test comes first and logs each frame. Channels below it but past the last
  // topic are only counted.
  if (channel >= kFirstInvalidChannel) {
    counts.add("invalid_channel");
    TESSEL_WARN(log, "Received message with invalid id_c: " + std::to_string(channel));
    return Ok{};
  }
  if (channel >= kChannelCount) {
    counts.add("unrouted_channel");
    return Ok{};
  }
  auto published = publish(frames, channel, frame, counts);
  // A CAN FD frame cut to 8 bytes is counted once, and only after it was published.
  if (published && hub_frame.data.size() > frame.data.size()) counts.add("cut_fd");
  return published;
}

// An ErrorValue fault is one the bridge loop reports and then goes on from.
Err<ItemFault> reported(std::string description) { return Err{ItemFault{ErrorValue{std::move(description)}}}; }

}  // namespace

SortedItem sort_hub_item(const HubItem& item, DecodedPayload& decoded) {
  switch (item.kind) {
    case HubItem::Kind::Binary: {
      // The payload is decoded into the caller's storage, so the references in Frame, Loss and
      // Undecodable stay valid after return. `decoded` must outlive the returned item.
      decoded.emplace(hub::decode_bridge_message(item.payload));
      if (!*decoded) return sorted::Undecodable{decoded->error()};
      return std::visit(Overloaded{
                            [](const hub::OrvStdCanMsg& frame) -> SortedItem { return sorted::Frame{frame}; },
                            [](const hub::LossIndication& loss) -> SortedItem { return sorted::Loss{loss}; },
                            [](std::monostate) -> SortedItem { return sorted::Empty{}; },
                        },
                        decoded->value().msg);
    }
    case HubItem::Kind::Text:
      return sorted::PeerText{item.text};
    case HubItem::Kind::Error:
      return sorted::ReceiveError{item.text};
    case HubItem::Kind::End:
      return sorted::StreamEnd{};
    case HubItem::Kind::Ping:
    case HubItem::Kind::Pong:
    case HubItem::Kind::Close:
      return sorted::Control{item};
  }
  // Reached only for a kind value outside the enumerators; it is treated like the end of the
  // stream.
  return sorted::StreamEnd{};
}

std::string undecodable_line(const hub::DecodeError& error) { return "Error decoding message: " + error.debug(); }

std::string loss_line(const hub::LossIndication& loss) { return "Received loss indication: " + hub::debug_form(loss); }

std::string peer_text_line(std::string_view text) { return "Peer said " + escape_controls(text); }

std::string receive_error_line(std::string_view debug) {
  return "Error receiving message from websocket: " + escape_controls(debug);
}

Result<Ok, ItemFault> handle_hub_item(const HubItem& item, FrameSink& frames, HubItemCounts& counts, Logger& log) {
  // This storage lives until the visit below returns, which keeps the sorted item's references
  // valid.
  DecodedPayload decoded;
  return std::visit(
      Overloaded{
          [&](const sorted::Frame& message) { return handle_can_frame(message.frame, frames, counts, log); },
          [&](const sorted::Loss& message) -> Result<Ok, ItemFault> {
            // Each loss field adds its own amount, so one indication can raise all three counters.
            counts.add("loss_w2c", message.loss.w2c);
            counts.add("loss_c2w", message.loss.c2w);
            counts.add("loss_err", message.loss.err);
            TESSEL_WARN(log, loss_line(message.loss));
            return Ok{};
          },
          [&](const sorted::Empty&) -> Result<Ok, ItemFault> {
            counts.add("empty");
            TESSEL_WARN(log, std::string(kEmptyMessageLine));
            return Ok{};
          },
          [&](const sorted::Undecodable& message) -> Result<Ok, ItemFault> {
            counts.add("undecodable");
            TESSEL_ERROR(log, undecodable_line(message.error));
            // The log line uses the error's debug form, but the reported fault carries its display
            // form.
            return reported(message.error.display());
          },
          [&](const sorted::PeerText& message) -> Result<Ok, ItemFault> {
            counts.add("text");
            TESSEL_ERROR(log, peer_text_line(message.text));
            return reported(escape_controls(message.text));
          },
          [&](const sorted::ReceiveError& message) -> Result<Ok, ItemFault> {
            // A receive error is logged and reported but not counted in any row.
            TESSEL_ERROR(log, receive_error_line(message.debug));
            return reported(escape_controls(message.debug));
          },
          [&](const sorted::StreamEnd&) -> Result<Ok, ItemFault> {
            TESSEL_ERROR(log, "Received NULL message from websocket");
            return reported("Got none");
          },
          [](const sorted::Control&) -> Result<Ok, ItemFault> { return Ok{}; },
      },
      sort_hub_item(item, decoded));
}

}  // namespace tessel::bridge
