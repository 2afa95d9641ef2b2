#include "frame_text.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/channels.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "candump/candump.hpp"

namespace tessel::hub_tool {
namespace {

constexpr std::uint32_t kMaxExtendedId = 0x1FFFFFFF;
constexpr std::size_t kMaxData = 8;

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

std::uint32_t hex_number(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) value = value << 4 | static_cast<std::uint32_t>(hex_value(c));
  return value;
}

/// Hex pairs, each optionally followed by one dot, as tessel_cansend takes them.
std::optional<std::vector<std::uint8_t>> data_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 1 >= text.size() || hex_value(text[i]) < 0 || hex_value(text[i + 1]) < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
    i += 2;
    if (i < text.size() && text[i] == '.') ++i;
  }
  return bytes;
}

std::string with_eight_digits(std::uint32_t id) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", id);
  return text;
}

}  // namespace

Result<hub::OrvStdCanMsg, std::string> parse_send_frame(std::string_view text) {
  const std::string quoted = quote_literal(text);
  const auto hash = text.find('#');
  const std::string_view digits = text.substr(0, hash);
  const std::string_view data_text = hash == std::string_view::npos ? std::string_view{} : text.substr(hash + 1);
  if (hash != std::string_view::npos && !digits.empty() && all_hex(digits) &&
      (data_text == "R" || data_text == "r" ||
       (data_text.size() == 2 && (data_text[0] == 'R' || data_text[0] == 'r') && data_text[1] >= '0' &&
        data_text[1] <= '8'))) {
    return Err(quoted +
               ": a remote frame (#R) cannot be sent through the hub: the hub's protocol carries data "
               "frames only");
  }
  const auto data = data_bytes(data_text);
  if (hash == std::string_view::npos || digits.empty() || !all_hex(digits) || !data) {
    return Err("expected ID#DATA (8 hex digits, '#', up to 8 data bytes in hex), got " + quoted);
  }
  if (digits.size() == 3) {
    return Err(quoted +
               ": a 3-digit identifier is a standard 11-bit frame in can-utils' notation, but tessel_hub sends "
               "extended frames only, as the bridge does; write it with 8 digits (" +
               with_eight_digits(hex_number(digits)) + ") to send it as an extended frame");
  }
  if (digits.size() != 8) {
    return Err(quoted + ": the identifier must have exactly 8 hex digits (an extended identifier), not " +
               std::to_string(digits.size()));
  }
  const std::uint32_t id = hex_number(digits);
  if (id > kMaxExtendedId) {
    return Err(quoted + ": identifier " + with_eight_digits(id) +
               " is above 1FFFFFFF, the largest extended (29-bit) CAN identifier");
  }
  if (data->size() > kMaxData) {
    return Err(quoted + ": " + std::to_string(data->size()) + " data bytes, at most 8 fit in a frame");
  }
  hub::OrvStdCanMsg frame;
  frame.id = id;
  frame.ext_id = true;
  frame.data = std::move(*data);
  return frame;
}

Result<std::optional<hub::OrvStdCanMsg>, std::string> parse_send_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line[first] == '#') return std::optional<hub::OrvStdCanMsg>{};
  line.remove_prefix(first);
  line = line.substr(0, line.find_last_not_of(" \t") + 1);

  std::string_view frame_text = line;
  if (line.front() == '(') {
    auto parts = candump::split_log_line(line);
    if (!parts) return Err("not a candump log line \"(sec.usec) IFACE ID#DATA\": " + quote_literal(line));
    frame_text = parts->frame;
  }
  auto frame = parse_send_frame(frame_text);
  if (!frame) return Err(std::move(frame).error());
  return std::optional<hub::OrvStdCanMsg>{std::move(frame).value()};
}

std::string dump_line(std::chrono::system_clock::time_point received, const hub::OrvStdCanMsg& frame) {
  const std::optional<std::string_view> channel = frame.ext_id ? channel_name(CanId(frame.id)) : std::nullopt;
  return candump::format_log_line(received, channel.value_or("hub"), candump::from_hub_message(frame));
}

}  // namespace tessel::hub_tool
