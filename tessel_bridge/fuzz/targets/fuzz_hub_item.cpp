// Any WebSocket item (kind from the first byte, payload or text from the rest)
// through handle_hub_item, with publishers and a logger that record. Whatever
// arrives, an accepted frame is published exactly twice, on channel 0 and then
// on its own channel, only when it has an extended identifier with id_c below
// 14; everything else publishes nothing, and each kind of item gives its own
// outcome and log lines; the hub's words are logged escaped; every publish is
// counted on its channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/test/recording_logger.hpp"
#include "base/utf8.hpp"
#include "bridge/hub_items.hpp"
#include "hub/connection.hpp"
#include "hub/schema.hpp"

namespace {

using tessel::LogLevel;
using tessel::bridge::CanFrame;
using tessel::bridge::ErrorValue;
using tessel::hub::HubItem;
using tessel::testing::RecordingLogger;

// Channels run from 0 to 13: the sink refuses any channel at or above this, and the per-channel
// tally below has exactly this many slots.
constexpr std::size_t kChannels = 14;

// Aborting is what makes libFuzzer record the current input as a crash, so every broken invariant
// becomes a saved reproducer.
void check(bool invariant) {
  if (!invariant) std::abort();
}

// Keeps each publish with its channel, in call order, and always succeeds, so the handler never
// takes a port-error path; a channel of 14 or more aborts right at the publish.
struct RecordingSink final : tessel::bridge::FrameSink {
  std::vector<std::pair<std::size_t, CanFrame>> published;
  tessel::Result<tessel::Ok, tessel::bridge::PortError> publish(std::size_t channel, const CanFrame& frame) override {
    check(channel < kChannels);
    published.emplace_back(channel, frame);
    return tessel::Ok{};
  }
};

using Outcome = tessel::Result<tessel::Ok, tessel::bridge::ItemFault>;

// Exactly one line, not merely one among others, at the given level with the given text.
void check_one_line(const RecordingLogger& log, LogLevel level, const std::string& text) {
  const auto lines = log.lines();
  check(lines.size() == 1 && lines[0].level == level && lines[0].text == text);
}

/// The hub's words as logged: valid UTF-8 without a control character (C0, DEL, C1).
void check_logged_safely(const std::string& text) {
  check(tessel::is_valid_utf8(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    check(byte >= 0x20 && byte != 0x7F);
    // Since the text is valid UTF-8, a byte after 0xC2 is at least 0x80; up to 0x9F it encodes a
    // C1 control (U+0080 to U+009F), which must not appear.
    check(!(byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F));
  }
}

// The fault must be the ErrorValue alternative with exactly this description, not just any
// failure.
void check_error(const Outcome& outcome, const std::string& description) {
  check(!outcome.ok() && std::holds_alternative<ErrorValue>(outcome.error()) &&
        std::get<ErrorValue>(outcome.error()).description == description);
}

// The frame's payload is zero-padded past the hub's bytes: three hub bytes give len 3 and data[3]
// onward all zero.
void check_published_frame(const CanFrame& frame, const tessel::hub::OrvStdCanMsg& hub_frame) {
  check(frame.id.bits() == hub_frame.id && frame.extended);
  check(frame.len == static_cast<std::uint8_t>(hub_frame.data.size()));
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    check(frame.data[i] == (i < hub_frame.data.size() ? hub_frame.data[i] : 0));
  }
}

void check_can_frame(const tessel::hub::OrvStdCanMsg& hub_frame, const Outcome& outcome, const RecordingSink& sink,
                     const RecordingLogger& log) {
  check(outcome.ok());
  const std::uint32_t id_c = tessel::bridge::CanId(hub_frame.id).channel();
  // A standard identifier publishes nothing whatever its id_c. With an extended one, id_c 20
  // publishes nothing and logs nothing; only id_c 32 or more warns.
  if (!hub_frame.ext_id || id_c >= kChannels) {
    check(sink.published.empty());
    if (hub_frame.ext_id && id_c >= 32) {
      check_one_line(log, LogLevel::Warn, "Received message with invalid id_c: " + std::to_string(id_c));
    } else {
      check(log.lines().empty());
    }
    return;
  }
  check(log.lines().empty());
  check(sink.published.size() == 2);
  check(sink.published[0].first == 0 && sink.published[1].first == id_c);
  for (const auto& [channel, frame] : sink.published) check_published_frame(frame, hub_frame);
  // The two copies are the same frame.
  check(sink.published[0].second == sink.published[1].second);
}

// Decodes the payload independently, so the handler's result is judged against the codec rather
// than against itself.
void check_binary(const HubItem& item, const Outcome& outcome, const RecordingSink& sink, const RecordingLogger& log) {
  auto decoded = tessel::hub::decode_bridge_message(item.payload);
  if (!decoded) {
    check(sink.published.empty());
    // The outcome carries the display form of the error, while the log line carries its debug
    // form.
    check_error(outcome, decoded.error().display());
    check_one_line(log, LogLevel::Error, "Error decoding message: " + decoded.error().debug());
    return;
  }
  const auto& msg = decoded.value().msg;
  if (const auto* frame = std::get_if<tessel::hub::OrvStdCanMsg>(&msg)) {
    check_can_frame(*frame, outcome, sink, log);
    return;
  }
  // Any decoded message other than a CAN frame succeeds without publishing and logs one warning.
  check(outcome.ok() && sink.published.empty());
  if (const auto* loss = std::get_if<tessel::hub::LossIndication>(&msg)) {
    check_one_line(log, LogLevel::Warn, "Received loss indication: " + tessel::hub::debug_form(*loss));
  } else {
    check_one_line(log, LogLevel::Warn, "Received empty message from peer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the kind, so an empty input has nothing to try.
  if (size == 0) return 0;
  HubItem item;
  // The byte modulo 7 picks one of the seven kinds in enum order, so every first byte is usable.
  item.kind = static_cast<HubItem::Kind>(data[0] % 7);
  // Payload and text hold the same remaining bytes; each kind reads whichever it needs.
  item.payload.assign(data + 1, data + size);
  item.text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  // Big-endian close code from bytes 1 and 2, e.g. 0x03 0xE8 gives 1000; those bytes still stay in
  // the text.
  if (item.kind == HubItem::Kind::Close && size >= 3)
    item.close_code = static_cast<std::uint16_t>(data[1] << 8 | data[2]);

  RecordingSink sink;
  RecordingLogger log;
  tessel::bridge::HubItemCounts counts;
  // Fresh counts for each input, so they must match this run's publishes exactly.
  const Outcome outcome = tessel::bridge::handle_hub_item(item, sink, counts, log);
  // Every publish is counted on its channel.
  std::vector<std::uint64_t> per_channel(kChannels, 0);
  for (const auto& [channel, frame] : sink.published) ++per_channel[channel];
  for (std::size_t channel = 0; channel < kChannels; ++channel)
    check(counts.published[channel].read() == per_channel[channel]);

  // Binary items return early because only they may publish; every other kind falls through to the
  // final check that nothing was published.
  switch (item.kind) {
    case HubItem::Kind::Binary:
      check_binary(item, outcome, sink, log);
      return 0;
    case HubItem::Kind::Text: {
      // The expected text comes from the same escaping call, so it is checked on its own for being
      // safe to log.
      const std::string said = tessel::escape_controls(item.text);
      check_logged_safely(said);
      check_error(outcome, said);
      check_one_line(log, LogLevel::Error, "Peer said " + said);
      break;
    }
    case HubItem::Kind::Error: {
      const std::string error = tessel::escape_controls(item.text);
      check_logged_safely(error);
      check_error(outcome, error);
      check_one_line(log, LogLevel::Error, "Error receiving message from websocket: " + error);
      break;
    }
    case HubItem::Kind::End:
      check_error(outcome, "Got none");
      check_one_line(log, LogLevel::Error, "Received NULL message from websocket");
      break;
    // Control items and the close are silent successes.
    case HubItem::Kind::Ping:
    case HubItem::Kind::Pong:
    case HubItem::Kind::Close:
      check(outcome.ok() && log.lines().empty());
      break;
  }
  check(sink.published.empty());
  return 0;
}
