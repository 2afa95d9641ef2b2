/*
 * Decides once whether standard output gets colour, and wraps text in a colour that survives
 * embedded resets. print_green_line uses both, and prints nothing once another thread has decided
 * the process's end.
 */
#include "startup/colour.hpp"

#include <unistd.h>

#include <cstdio>

#include "base/utf8.hpp"
#include "startup/exit.hpp"

namespace tessel {

bool decide_stdout_colour(const std::optional<std::string>& clicolor_force, const std::optional<std::string>& no_color,
                          const std::optional<std::string>& clicolor, bool stdout_is_terminal) {
  // Order matters here. A forcing value other than "0" beats NO_COLOR, and NO_COLOR with any value
  // beats the terminal test. For example, CLICOLOR_FORCE "0" on a terminal with CLICOLOR unset
  // falls through to the last line and still gives colour.
  if (clicolor_force && *clicolor_force != "0") return true;
  if (no_color) return false;
  return stdout_is_terminal && (!clicolor || *clicolor != "0");
}

bool stdout_colour_enabled() {
  static const bool enabled = decide_stdout_colour(utf8_env("CLICOLOR_FORCE"), utf8_env("NO_COLOR"),
                                                   utf8_env("CLICOLOR"), ::isatty(STDOUT_FILENO) == 1);
  return enabled;
}

std::string paint(std::string_view colour, std::string_view text) {
  std::string out;
  out.reserve(text.size() + colour.size() + kReset.size());
  out.append(colour);
  std::size_t start = 0;
  // Example: paint(G, "a" R "b") gives G "a" R G "b" R, because every reset found in text is
  // followed by the colour again.
  for (std::size_t at = text.find(kReset); at != std::string_view::npos; at = text.find(kReset, start)) {
    out.append(text.substr(start, at + kReset.size() - start)).append(colour);
    start = at + kReset.size();
  }
  out.append(text.substr(start)).append(kReset);
  return out;
}

void print_green_line(std::string_view text) {
  if (exit_decided_elsewhere()) return;  // a signal during start-up: nothing after it
  std::string line = stdout_colour_enabled() ? paint(kGreen, text) : std::string(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tessel
