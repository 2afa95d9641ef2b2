// The console lines of every program on the bridge: "[LEVEL @ file:line]: text",
// INFO (and DEBUG) on standard output, WARN, ERROR and FATAL on standard error,
// coloured by the standard-output rule. Once a thread has decided the end of the
// process, lines from the other threads are left out, so that the deciding
// thread's last words stay last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/logger.hpp"

namespace tessel::node {

enum class ConsoleLevel : std::uint8_t { Debug, Info, Warn, Error, Fatal };

constexpr ConsoleLevel console_level(LogLevel level) {
  return level == LogLevel::Info   ? ConsoleLevel::Info
         : level == LogLevel::Warn ? ConsoleLevel::Warn
                                   : ConsoleLevel::Error;
}

/// One line, its line feed included. A NUL in `text` is written as \0.
std::string console_line(ConsoleLevel level, std::string_view text, const char* file, long line, bool colour);

/// Writes one line whole on its stream and flushes it, unless another thread has
/// decided the end. Any thread; lines of several threads do not mix.
void write_console_line(ConsoleLevel level, std::string_view text, const char* file, long line);

/// A Logger for a program whose middleware has no log of its own: the console.
class ConsoleLogger final : public Logger {
 public:
  void log(LogLevel level, std::string_view text, const char* file, std::uint32_t line) override {
    write_console_line(console_level(level), text, file, line);
  }
};

}  // namespace tessel::node
