// Frames in candump's text forms: "ID#DATA" (classic), "ID##FDATA" (CAN FD, F = flags
// nibble, 1 = bit-rate switch) and log lines "(sec.usec) iface FRAME". Three hex
// digits of ID mean a standard id, eight an extended one. Shared by the tools that
// read or write candump text (the simulated hub, tessel_hub).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "hub/schema.hpp"

namespace tessel::candump {

/// A frame as candump's text carries it: any payload length, the id as written.
/// Not the bridge's CanFrame (bridge/can_frame.hpp), which holds 8 bytes and a stamp.
struct DumpFrame {
  std::uint32_t id = 0;
  bool extended = false;
  bool fd = false;
  bool brs = false;
  std::vector<std::uint8_t> data;
};

struct LogEntry {
  std::chrono::microseconds time{0};  ///< the log's timestamp
  DumpFrame frame;
};

/// True for the payload lengths a CAN FD frame can have (0-8, 12, 16, 20, 24, 32, 48, 64).
bool is_fd_length(std::size_t length);

/// "123#1122", "12345678#", "123##1AABB". The error says what is wrong.
Result<DumpFrame, std::string> parse_frame(std::string_view text);
/// A log line cut into its parts, the frame text not yet checked.
struct LogLineParts {
  std::chrono::microseconds time{0};
  std::string_view iface;
  std::string_view frame;  ///< up to the next blank: candump's " T"/" R" marker is left out
};

/// "(1700000000.123456) can0 123#1122" into its parts; views into `line`.
Result<LogLineParts, std::string> split_log_line(std::string_view line);
/// "(1700000000.123456) can0 123#1122"
Result<LogEntry, std::string> parse_log_line(std::string_view line);
/// Every frame of a candump log; blank lines are skipped. Errors name the line number.
Result<std::vector<LogEntry>, std::string> read_log_file(const std::string& path);

/// Inverse of parse_frame, upper-case hex.
std::string format_frame(const DumpFrame& frame);
/// "(sec.usec) iface FRAME" with a wall-clock time.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view iface, const DumpFrame& frame);

hub::OrvStdCanMsg to_hub_message(const DumpFrame& frame);
DumpFrame from_hub_message(const hub::OrvStdCanMsg& message);

}  // namespace tessel::candump
