// tessel_hub: the hub without ROS. Asks its /info, prints its traffic as candump
// lines, sends it frames; for bringing up a hub where no ROS master runs.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "arguments.hpp"
#include "console.hpp"
#include "dump_command.hpp"
#include "info_command.hpp"
#include "run_command.hpp"
#include "send_command.hpp"

namespace {

using namespace tessel::hub_tool;
namespace asio = boost::asio;

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed socket or output must be errors we see, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);

  auto command = parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!command) {
    print_error(command.error() + "\n(see tessel_hub --help)");
    return 2;
  }
  if (std::holds_alternative<HelpCommand>(*command)) {
    std::cout << usage_text();
    return 0;
  }

  StderrLogger log;
  asio::io_context io(1);
  if (const auto* info = std::get_if<InfoCommand>(&*command)) return run_command(io, run_info(io, *info, log));
  if (const auto* send = std::get_if<SendCommand>(&*command)) return run_command(io, run_send(io, *send, log));
  return run_command(io, run_dump(io, std::get<DumpCommand>(*command), log));
}
