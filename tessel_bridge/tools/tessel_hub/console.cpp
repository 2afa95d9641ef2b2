#include "console.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "base/write_all.hpp"

namespace tessel::hub_tool {

void print_line(std::string line) {
  line.push_back('\n');
  if (write_all(STDOUT_FILENO, line) == EPIPE) {
    // SIGPIPE is ignored so that the socket's writes give errors; the end that
    // shells expect of `| head` is still this signal.
    ::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);
  }
}

void print_error(std::string_view text) {
  std::string line = "tessel_hub: ";
  line.append(text);
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, line);
}

void StderrLogger::log(LogLevel level, std::string_view text, const char*, std::uint32_t) {
  if (level == LogLevel::Info) return;
  print_error(escape_controls(text));
}

}  // namespace tessel::hub_tool
