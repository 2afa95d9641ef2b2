// Colour on standard output: the start-up lines and the ROS console lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kWhite = "\x1b[37m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kReset = "\x1b[0m";

/// The rule for standard output, given the three variables (nullopt: unset or not
/// UTF-8) and whether standard output is a terminal.
bool decide_stdout_colour(const std::optional<std::string>& clicolor_force, const std::optional<std::string>& no_color,
                          const std::optional<std::string>& clicolor, bool stdout_is_terminal);

/// Decided once per process, at the first call, from the environment.
bool stdout_colour_enabled();

/// `text` wrapped in `colour` and reset; the colour is restated after every reset
/// inside `text`, so embedded resets cannot end it early. No line feed.
std::string paint(std::string_view colour, std::string_view text);

/// Prints `text` in green (when colour is on) and a line feed on standard output.
void print_green_line(std::string_view text);

}  // namespace tessel
