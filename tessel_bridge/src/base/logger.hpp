// The log sink that the ROS-free modules write through. The node plugs in the
// ROS logging facility (console + /rosout); tests plug in a recorder.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel {

/// Levels carry the numbers of the ROS 1 log record.
enum class LogLevel : std::uint8_t { Info = 2, Warn = 4, Error = 8 };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(LogLevel level, std::string_view text, const char* file, std::uint32_t line) = 0;
};

}  // namespace tessel

/// Logs with the call site's file and line.
#define TESSEL_LOG(logger, level, text) (logger).log((level), (text), __FILE__, __LINE__)
#define TESSEL_INFO(logger, text) TESSEL_LOG(logger, ::tessel::LogLevel::Info, text)
#define TESSEL_WARN(logger, text) TESSEL_LOG(logger, ::tessel::LogLevel::Warn, text)
#define TESSEL_ERROR(logger, text) TESSEL_LOG(logger, ::tessel::LogLevel::Error, text)
