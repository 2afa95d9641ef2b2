/*
 * Turns each log call into one "[LEVEL @ file:line]: text" line with its line feed, coloured when
 * standard output takes colour. ConsoleLogger writes INFO lines to standard output and all others
 * to standard error, under a mutex so lines from several threads never interleave.
 */
#include "dds/console_logger.hpp"

#include <cstdio>

#include "startup/colour.hpp"

namespace tessel::dds {

std::string console_line(LogLevel level, std::string_view text, const char* file, std::uint32_t line, bool colour) {
  // Any level other than Info or Warn prints as ERROR, in red.
  const char* name = level == LogLevel::Info ? "INFO" : level == LogLevel::Warn ? "WARN" : "ERROR";
  const std::string_view paint_with = level == LogLevel::Info ? kWhite : level == LogLevel::Warn ? kYellow : kRed;
  std::string body = std::string("[") + name + " @ " + (file ? file : "") + ":" + std::to_string(line) + "]: ";
  // As the ROS 1 node's console, which takes text as a C string, writes a NUL.
  for (const char c : text) {
    if (c == '\0') {
      body += "\\0";
    } else {
      body += c;
    }
  }
  // Only the bracketed prefix and the text are painted; the line feed is added after, outside the
  // colour.
  std::string out = colour ? paint(paint_with, body) : std::move(body);
  out += '\n';
  return out;
}

void ConsoleLogger::log(LogLevel level, std::string_view text, const char* file, std::uint32_t line) {
  const std::string out = console_line(level, text, file, line, stdout_colour_enabled());
  std::FILE* stream = level == LogLevel::Info ? stdout : stderr;
  // The lock is taken after formatting, so only the write and flush are serialised.
  std::lock_guard lock(mutex_);
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

}  // namespace tessel::dds
