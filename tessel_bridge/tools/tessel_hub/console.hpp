// tessel_hub's two output streams. Standard output carries only results (the
// info fields, the dump lines), one whole line per write, so that a pipe sees
// each line as soon as it is complete. Everything else goes to standard error,
// prefixed "tessel_hub: ".
#pragma once

#include <string>
#include <string_view>

#include "base/logger.hpp"

namespace tessel::hub_tool {

/// Writes `line` and a newline to standard output. A closed output ends the
/// process quietly, as candump's does: by SIGPIPE.
void print_line(std::string line);

/// "tessel_hub: " + `text` on standard error. `text` must be escaped already
/// where it holds the hub's words.
void print_error(std::string_view text);

/// The hub library's log lines: WARN and ERROR on standard error, escaped; INFO
/// lines (connecting, connected) are left out, the commands say what matters.
class StderrLogger : public Logger {
 public:
  void log(LogLevel level, std::string_view text, const char* file, std::uint32_t line) override;
};

}  // namespace tessel::hub_tool
