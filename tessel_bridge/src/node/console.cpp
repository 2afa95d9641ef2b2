/*
 * Formats and writes the console lines. style_of gives each level its name, colour and stream,
 * console_line builds the text, and write_console_line writes it under one mutex.
 */
#include "node/console.hpp"

#include <cstdio>
#include <mutex>

#include "startup/colour.hpp"
#include "startup/exit.hpp"

namespace tessel::node {
namespace {

struct Style {
  const char* name;
  std::string_view colour;  // empty: never coloured
  std::FILE* stream;
};

Style style_of(ConsoleLevel level) {
  switch (level) {
    case ConsoleLevel::Debug:
      return {"DEBUG", {}, stdout};
    case ConsoleLevel::Info:
      return {"INFO", kWhite, stdout};
    case ConsoleLevel::Warn:
      return {"WARN", kYellow, stderr};
    case ConsoleLevel::Error:
      return {"ERROR", kRed, stderr};
    case ConsoleLevel::Fatal:
      break;
  }
  // Fatal, and any value outside the enum, reaches this style.
  return {"FATAL", kRed, stderr};
}

std::mutex g_console;  // one line at a time on the two streams

}  // namespace

std::string console_line(ConsoleLevel level, std::string_view text, const char* file, long line, bool colour) {
  const Style style = style_of(level);
  // A null file prints as nothing, e.g. "[WARN @ :12]: ".
  std::string body = std::string("[") + style.name + " @ " + (file ? file : "") + ":" + std::to_string(line) + "]: ";
  body.reserve(body.size() + text.size());
  for (const char c : text) {
    if (c == '\0') {
      body += "\\0";
    } else {
      body += c;
    }
  }
  // The line feed is added after painting, outside the colour.
  std::string out = colour && !style.colour.empty() ? paint(style.colour, body) : std::move(body);
  out += '\n';
  return out;
}

void write_console_line(ConsoleLevel level, std::string_view text, const char* file, long line) {
  if (exit_decided_elsewhere()) return;
  // The colour follows the standard-output rule even for lines going to standard error.
  const std::string out = console_line(level, text, file, line, stdout_colour_enabled());
  std::FILE* stream = style_of(level).stream;
  // The line is built before the lock, which covers only the write and flush, so lines from
  // several threads never mix.
  std::lock_guard lock(g_console);
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

}  // namespace tessel::node
