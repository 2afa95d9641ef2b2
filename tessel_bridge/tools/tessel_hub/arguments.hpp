// tessel_hub's command line: a command, the hub's address and the command's own
// arguments, all checked before the hub is asked anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "hub/schema.hpp"
#include "hub/url.hpp"

namespace tessel::hub_tool {

struct HelpCommand {};

struct InfoCommand {
  hub::HubUrls hub;
};

struct DumpCommand {
  hub::HubUrls hub;
  std::optional<std::uint64_t> count;  ///< frames to print; nullopt: until interrupted
};

struct SendCommand {
  hub::HubUrls hub;
  std::vector<hub::OrvStdCanMsg> frames;  ///< from the arguments; empty with from_stdin
  bool from_stdin = false;                ///< "-": one frame a line from standard input
};

using Command = std::variant<HelpCommand, InfoCommand, DumpCommand, SendCommand>;

/// argv without the program name. The error is one line for the user (exit status 2).
Result<Command, std::string> parse_arguments(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace tessel::hub_tool
