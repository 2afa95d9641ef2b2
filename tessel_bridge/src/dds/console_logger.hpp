// The bridge's log lines on the console as the ROS 1 node prints them:
// "[LEVEL @ file:line]: text", INFO on standard output, WARN and ERROR on standard
// error, coloured by the standard-output rule. There is no /rosout here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/logger.hpp"

namespace tessel::dds {

/// One console line, its line feed included.
std::string console_line(LogLevel level, std::string_view text, const char* file, std::uint32_t line, bool colour);

class ConsoleLogger final : public Logger {
 public:
  /// Any thread: each line is written whole.
  void log(LogLevel level, std::string_view text, const char* file, std::uint32_t line) override;

 private:
  std::mutex mutex_;
};

}  // namespace tessel::dds
