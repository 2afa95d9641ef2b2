#include "ros1/console_logger.hpp"

#include <langinfo.h>
#include <strings.h>

#include <clocale>
#include <cstdio>
#include <mutex>
#include <string>

#include <ros/console.h>
#include <ros/console_backend.h>

#include "node/console.hpp"
#include "startup/exit.hpp"

namespace tessel::ros1 {
namespace {

// rosconsole's default logger name for this package.
constexpr const char* kLoggerName = "ros.tessel_bridge";

node::ConsoleLevel console_level_of(ros::console::Level level) {
  switch (level) {
    case ros::console::levels::Debug:
      return node::ConsoleLevel::Debug;
    case ros::console::levels::Info:
      return node::ConsoleLevel::Info;
    case ros::console::levels::Warn:
      return node::ConsoleLevel::Warn;
    case ros::console::levels::Error:
      return node::ConsoleLevel::Error;
    default:
      return node::ConsoleLevel::Fatal;
  }
}

// rosconsole's console backend, called under rosconsole's print lock; roscpp's
// own lines come here too.
void print_console_line(void*, ros::console::Level level, const char* text, const char* file, const char*, int line) {
  node::write_console_line(console_level_of(level), text ? text : "", file, line);
}

// One registered location per level: rosconsole keeps them to apply level changes.
struct Locations {
  ros::console::LogLocation info{};
  ros::console::LogLocation warn{};
  ros::console::LogLocation error{};
};

Locations& locations() {
  static Locations all;
  return all;
}

std::once_flag g_console_installed;

bool character_type_is_utf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
}

}  // namespace

void install_console_output() {
  std::call_once(g_console_installed, [] {
    ros::console::initialize();
    ros::console::backend::function_print = print_console_line;
    Locations& all = locations();
    ros::console::initializeLogLocation(&all.info, kLoggerName, ros::console::levels::Info);
    ros::console::initializeLogLocation(&all.warn, kLoggerName, ros::console::levels::Warn);
    ros::console::initializeLogLocation(&all.error, kLoggerName, ros::console::levels::Error);
  });
}

void ros_log(LogLevel level, std::string_view text, const char* file, std::uint32_t line) {
  // Neither on the console nor on /rosout once another thread has decided the end.
  if (exit_decided_elsewhere()) return;
  install_console_output();
  Locations& all = locations();
  ros::console::LogLocation& location = level == LogLevel::Info   ? all.info
                                        : level == LogLevel::Warn ? all.warn
                                                                  : all.error;
  if (!location.logger_enabled_) return;
  // rosconsole formats into a C string, which a NUL would end; it is logged as \0.
  std::string whole;
  if (text.find('\0') != std::string_view::npos) {
    for (char c : text) {
      if (c == '\0') {
        whole += "\\0";
      } else {
        whole += c;
      }
    }
    text = whole;
  }
  ros::console::print(nullptr, location.logger_, location.level_, file, static_cast<int>(line), "", "%.*s",
                      static_cast<int>(text.size()), text.data());
}

void use_utf8_character_type() {
  if (character_type_is_utf8()) return;
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, name) != nullptr && character_type_is_utf8()) return;
  }
}

}  // namespace tessel::ros1
