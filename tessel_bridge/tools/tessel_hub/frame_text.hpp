// Frames as tessel_hub reads and writes them. Read: tessel_cansend's syntax,
// "ID#DATA" with an 8-digit extended identifier up to 1FFFFFFF and up to 8 data
// bytes (hex pairs, dots allowed between them), alone or as the frame of a candump
// log line. Written: candump log lines named after the frame's channel.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "hub/schema.hpp"

namespace tessel::hub_tool {

/// One "ID#DATA" as an extended classic CAN frame. The error says what is wrong
/// and how to write it instead.
Result<hub::OrvStdCanMsg, std::string> parse_send_frame(std::string_view text);

/// One line of `send -`: a bare "ID#DATA" or a candump log line "(sec.usec) IFACE
/// ID#DATA". nullopt for a blank line or a "#" comment.
Result<std::optional<hub::OrvStdCanMsg>, std::string> parse_send_line(std::string_view line);

/// "(sec.usec) IFACE ID#DATA": IFACE is the channel's name for an extended
/// identifier of channels 0-13 and "hub" otherwise; standard identifiers have 3
/// digits, extended 8; CAN FD frames are written "ID##FDATA".
std::string dump_line(std::chrono::system_clock::time_point received, const hub::OrvStdCanMsg& frame);

}  // namespace tessel::hub_tool
