// Entry of the tessel_bridge node: the bridge over ROS 1. The node layer
// (node/run.hpp) does the rest; the process never ends with status 0.
#include "node/run.hpp"
#include "ros1/adapter.hpp"
#include "ros1/console_logger.hpp"

int main(int argc, char** argv) {
  // Before any thread starts and before the first log line.
  tessel::ros1::use_utf8_character_type();
  const auto command_line = tessel::ros1::CommandLine::from_main(argc, argv);
  tessel::node::run_node(
      [&command_line](tessel::Runtime& runtime) { return tessel::ros1::start_ros1_node(runtime, command_line); });
}
