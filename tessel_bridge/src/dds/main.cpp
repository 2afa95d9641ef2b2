// Entry of tessel_bridge_dds: the bridge core with the DDS adapter, for ROS 2
// peers, with no ROS 1 and no master. The start-up, the hub link, the watchdog,
// the texts and the exit statuses are the ROS 1 node's; the settings come from
// the command line (dds/settings.hpp).
#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/task_failure.hpp"
#include "bridge/loop.hpp"
#include "crash/hook.hpp"
#include "dds/adapter.hpp"
#include "dds/console_logger.hpp"
#include "dds/settings.hpp"
#include "startup/colour.hpp"
#include "startup/exit.hpp"
#include "startup/exit_status.hpp"
#include "startup/fatal.hpp"
#include "startup/i18n.hpp"
#include "startup/runtime.hpp"
#include "startup/signals.hpp"

namespace tessel {
namespace {

constexpr int kUsageStatus = 2;
constexpr const char* kUsage =
    "usage: tessel_bridge_dds --can-hub-addr HOST[:PORT] [--node-name NAME] [--namespace /NS]\n"
    "                         [--topic-prefix /PREFIX] [--distro jazzy|humble] [--depth 5|10]\n"
    "       tessel_bridge_dds --ros-args -p can_hub_addr:=HOST[:PORT] [-r __node:=NAME] [-r __ns:=/NS]\n"
    "The DDS domain is ROS_DOMAIN_ID's (0 when unset); Cyclone DDS reads CYCLONEDDS_URI.\n";

[[noreturn]] void early_failure(const char* what, const std::string& debug) {
  std::fprintf(stderr, "%s: %s\n", what, debug.c_str());
  tessel::exit_process(exit_status(NodeEnd::EarlyFailure));
}

boost::asio::awaitable<void> node_main(Runtime& runtime, dds::DdsSettings settings) {
  if (auto installed = install_termination_handler(); !installed) {
    early_failure("Error setting Ctrl-C handler", installed.error());
  }
  crash::install_crash_hook();
  std::fputs("\n", stdout);
  print_green_line(translate("ros-init-start"));

  // Joining the domain starts Cyclone's threads and may take a while: off the main thread.
  auto adapter =
      co_await run_blocking(runtime.blocking_pool(), [&settings] { return dds::DdsAdapter::create(settings); });
  if (!adapter) fatal_unexpected(adapter.error().debug);

  dds::ConsoleLogger log;
  // Kept until the exit: its parts are in use on other threads until then.
  bridge::LinkParts link;
  // A named value, moved in: GCC 12 destroys a braced temporary coroutine argument twice.
  bridge::HubSettings hub_settings{settings.can_hub_addr, false};
  (void)co_await bridge::run_bridge(runtime, std::move(hub_settings), **adapter, log, link);
  // Whatever ended the stream, a supervisor should restart the node.
  exit_process(exit_status(NodeEnd::LinkLost));
}

}  // namespace
}  // namespace tessel

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const char* domain = std::getenv("ROS_DOMAIN_ID");
  auto settings = tessel::dds::parse_settings(args, domain ? std::optional<std::string_view>(domain) : std::nullopt);
  if (!settings) {
    std::fprintf(stderr, "tessel_bridge_dds: %s\n%s", settings.error().text.c_str(), tessel::kUsage);
    return tessel::kUsageStatus;
  }
  tessel::route_terminate_to_fatal();

  auto runtime = tessel::Runtime::build();
  if (!runtime) tessel::early_failure("Failed building the Runtime", runtime.error());

  auto& main_context = runtime.value()->main_context();
  boost::asio::co_spawn(main_context, tessel::node_main(*runtime.value(), std::move(settings).value()),
                        tessel::rethrow_task_failure);
  main_context.run();
  // node_main never finishes; reaching here is a broken invariant.
  tessel::fatal_missing();
}
