// The ROS console logger: console lines "[LEVEL @ file:line]: text" (INFO on standard output,
// WARN and ERROR on standard error, coloured by the standard-output rule) and the
// same record on /rosout through roscpp's logging.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/logger.hpp"

namespace tessel::ros1 {

/// Logs through rosconsole: the console line at once, and a /rosout record once
/// the node is started. Any thread.
void ros_log(LogLevel level, std::string_view text, const char* file, std::uint32_t line);

/// Makes rosconsole print every line (roscpp's own included) in our console
/// format; its other outputs, /rosout among them, stay as they are. Idempotent.
void install_console_output();

/// Makes the process's character type UTF-8 (C.UTF-8) when it is not; nothing
/// else of the locale changes. Debian's log4cxx decodes every rosconsole line with
/// the character set of the C library's current locale, and in the C locale that
/// every process starts in, each byte above 0x7F becomes '?' on the console and on
/// /rosout. Call it first in main, before any thread starts.
void use_utf8_character_type();

/// The Logger that the ROS-free modules write through.
class RosLogger final : public Logger {
 public:
  void log(LogLevel level, std::string_view text, const char* file, std::uint32_t line) override {
    ros_log(level, text, file, line);
  }
};

}  // namespace tessel::ros1
