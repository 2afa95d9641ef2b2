// The per-item rules of the hub -> middleware direction: what each WebSocket item
// from the hub means, which channel an accepted frame goes to, and what is logged.
// A frame is accepted only with an extended identifier whose channel (id_c, the
// top byte) has a topic; it is published on tsl_all and on its own channel.
// Every frame and message is counted in HubItemCounts by what became of it.
//
// The sorting and the texts are the bridge's own and shared with the tools that
// show a hub's traffic (tessel_hub dump), so that both name an item alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/logger.hpp"
#include "base/result.hpp"
#include "bridge/counters.hpp"
#include "bridge/error_report.hpp"
#include "bridge/ports.hpp"
#include "hub/connection.hpp"
#include "hub/schema.hpp"

namespace tessel::bridge {

/// A hub item sorted by what it means. The references point into the item, or
/// into the decoded payload that sort_hub_item was given.
namespace sorted {
struct Frame {
  const hub::OrvStdCanMsg& frame;
};
struct Loss {
  const hub::LossIndication& loss;
};
/// A message with none of its members set.
struct Empty {};
struct Undecodable {
  const hub::DecodeError& error;
};
/// A text message: the hub says something the protocol has no place for.
struct PeerText {
  std::string_view text;
};
/// The connection broke; `debug` is the error's debug description.
struct ReceiveError {
  std::string_view debug;
};
/// The hub closed the stream.
struct StreamEnd {};
/// Ping, pong or close, which the WebSocket layer answers by itself.
struct Control {
  const hub::HubItem& item;
};
}  // namespace sorted

using SortedItem = std::variant<sorted::Frame, sorted::Loss, sorted::Empty, sorted::Undecodable, sorted::PeerText,
                                sorted::ReceiveError, sorted::StreamEnd, sorted::Control>;

/// Where a binary item's decoded payload lives while its sorted form is in use.
using DecodedPayload = std::optional<Result<hub::CanBridgeMessage, hub::DecodeError>>;

/// Decodes a binary item into `decoded` and says what the item is.
SortedItem sort_hub_item(const hub::HubItem& item, DecodedPayload& decoded);

/// The lines the bridge logs for the items that call for one. The hub's own
/// words in them are escaped: they must not drive the operator's terminal or
/// forge log lines.
std::string undecodable_line(const hub::DecodeError& error);  ///< "Error decoding message: DecodeError { … }"
std::string loss_line(const hub::LossIndication& loss);       ///< "Received loss indication: LossIndication { … }"
inline constexpr std::string_view kEmptyMessageLine = "Received empty message from peer";
std::string peer_text_line(std::string_view text);       ///< "Peer said …"
std::string receive_error_line(std::string_view debug);  ///< "Error receiving message from websocket: …"

/// Why an item was not handled as it should be: an error that the bridge loop
/// reports before it goes on (ErrorValue), or a publish that failed (PortError),
/// which the bridge cannot go on without.
using ItemFault = std::variant<ErrorValue, PortError>;

/// Logs, publishes and counts as one hub item calls for.
[[nodiscard]] Result<Ok, ItemFault> handle_hub_item(const hub::HubItem& item, FrameSink& frames, HubItemCounts& counts,
                                                    Logger& log);

}  // namespace tessel::bridge
