// ros_log: console lines "[LEVEL @ file:line]: text" (INFO on standard output,
// WARN and ERROR on standard error, coloured by the standard-output rule) and the
// same record on /rosout through roscpp's logging.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "startup/log.hpp"

namespace tessel::ros1 {

/// Logs through rosconsole: the console line at once, and a /rosout record once
/// the node is started. Any thread.
void ros_log(LogLevel level, std::string_view text, const char* file, std::uint32_t line);

/// Formats one console line, with the line feed.
std::string format_console_line(LogLevel level, std::string_view text, const char* file, std::uint32_t line,
                                bool colour);

/// Makes rosconsole print every line (roscpp's own included) in our console
/// format; its other outputs, /rosout among them, stay as they are. Idempotent.
void install_console_output();

/// The Logger that the ROS-free modules write through.
class RosLogger final : public Logger {
 public:
  void log(LogLevel level, std::string_view text, const char* file, std::uint32_t line) override {
    ros_log(level, text, file, line);
  }
};

}  // namespace tessel::ros1
