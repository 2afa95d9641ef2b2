// tessel_hub_sim: a stand-in CAN hub for tests, benchmarks and manual trials of the node.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "candump/candump.hpp"
#include "options.hpp"
#include "simulator.hpp"

int main(int argc, char** argv) {
  using namespace tessel::hub_sim;
  // A client that vanishes mid-write must give an error, not kill the simulator.
  ::signal(SIGPIPE, SIG_IGN);

  // argv[0] is left out because parse_options expects only the arguments; a bad option, like an
  // unreadable replay log below, ends with status 2.
  auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "tessel_hub_sim: " << options.error() << "\n(see tessel_hub_sim --help)\n";
    return 2;
  }
  if (options->show_help) {
    std::cout << usage_text();
    return 0;
  }
  std::vector<tessel::candump::LogEntry> replay;
  if (options->replay_path) {
    // The whole log is read before listening, so a bad file stops the simulator before it prints
    // its "listening on" line.
    auto entries = tessel::candump::read_log_file(*options->replay_path);
    if (!entries) {
      std::cerr << "tessel_hub_sim: " << entries.error() << '\n';
      return 2;
    }
    replay = std::move(*entries);
  }

  // The hint 1 tells Asio that only one thread runs this context; io.run() below is that thread.
  boost::asio::io_context io(1);
  Simulator simulator(io, std::move(*options), std::move(replay));
  auto bound = simulator.listen();
  if (!bound) {
    std::cerr << "tessel_hub_sim: " << bound.error() << '\n';
    return 1;
  }
  // IPv6 addresses are bracketed, e.g. "[::1]:40123", so a reader can split HOST:PORT at the last
  // colon.
  std::string where =
      bound->address().is_v6() ? "[" + bound->address().to_string() + "]" : bound->address().to_string();
  std::cout << "listening on " << where << ':' << bound->port() << std::endl;
  simulator.start();
  // Returns once quit() stops the context, after SIGINT, SIGTERM or the quit command; main then
  // exits with 0.
  io.run();
  return 0;
}
