// Entry of the tessel_bridge node: builds the runtime and runs the start-up
// sequence on the main thread. The process never ends with status 0: every end
// has its status in startup/exit_status.hpp.
#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/task_failure.hpp"
#include "bridge/loop.hpp"
#include "crash/hook.hpp"
#include "ros1/adapter.hpp"
#include "ros1/console_logger.hpp"
#include "ros1/master_watch.hpp"
#include "ros1/node.hpp"
#include "startup/colour.hpp"
#include "startup/exit.hpp"
#include "startup/exit_status.hpp"
#include "startup/fatal.hpp"
#include "startup/i18n.hpp"
#include "startup/runtime.hpp"
#include "startup/signals.hpp"

namespace tessel {
namespace {

[[noreturn]] void early_failure(const char* what, const std::string& debug) {
  std::fprintf(stderr, "%s: %s\n", what, debug.c_str());
  tessel::exit_process(exit_status(NodeEnd::EarlyFailure));
}

boost::asio::awaitable<void> node_main(Runtime& runtime, ros1::CommandLine command_line) {
  if (auto installed = install_termination_handler(); !installed) {
    early_failure("Error setting Ctrl-C handler", installed.error());
  }
  crash::install_crash_hook();
  std::fputs("\n", stdout);
  print_green_line(translate("ros-init-start"));

  // Start the node and read its settings, off the main thread since roscpp may
  // wait on the master.
  auto started = co_await run_blocking(runtime.blocking_pool(),
                                       [&command_line] { return ros1::start_node(ros1::kNodeName, command_line); });
  if (!started) fatal_unexpected(started.error().debug());
  auto parameters =
      co_await run_blocking(runtime.blocking_pool(), [] { return ros1::read_node_parameters(ros1::kNodeName); });
  if (!parameters) fatal_unexpected(parameters.error().debug());
  bridge::HubSettings hub_settings{std::move(parameters->hub_address), parameters->wait_for_hub};
  // roscpp registers nothing again with a restarted master; the watch does.
  ros1::watch_master(runtime);

  ros1::RosLogger log;
  ros1::Ros1Adapter adapter;
  // Kept until the exit: its parts are in use on other threads until then.
  bridge::LinkParts link;
  (void)co_await bridge::run_bridge(runtime, std::move(hub_settings), adapter, log, link);
  // Whatever ended the stream, a supervisor should restart the node.
  exit_process(exit_status(NodeEnd::LinkLost));
}

}  // namespace
}  // namespace tessel

int main(int argc, char** argv) {
  // Before any thread starts and before the first log line.
  tessel::ros1::use_utf8_character_type();
  std::signal(SIGPIPE, SIG_IGN);
  tessel::route_terminate_to_fatal();

  auto runtime = tessel::Runtime::build();
  if (!runtime) tessel::early_failure("Failed building the Runtime", runtime.error());

  auto& main_context = runtime.value()->main_context();
  auto command_line = tessel::ros1::CommandLine::from_main(argc, argv);
  boost::asio::co_spawn(main_context, tessel::node_main(*runtime.value(), std::move(command_line)),
                        tessel::rethrow_task_failure);
  main_context.run();
  // node_main never finishes; reaching here is a broken invariant.
  tessel::fatal_missing();
}
