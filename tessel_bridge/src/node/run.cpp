#include "node/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <cstdio>
#include <utility>
#include <variant>

#include "base/overloaded.hpp"
#include "base/run_blocking.hpp"
#include "base/task_failure.hpp"
#include "bridge/loop.hpp"
#include "crash/hook.hpp"
#include "hub/connection.hpp"
#include "startup/colour.hpp"
#include "startup/exit.hpp"
#include "startup/exit_status.hpp"
#include "startup/fatal.hpp"
#include "startup/i18n.hpp"
#include "startup/signals.hpp"

namespace tessel::node {
namespace {

[[noreturn]] void early_failure(const char* what, const std::string& debug) {
  std::fprintf(stderr, "%s: %s\n", what, debug.c_str());
  exit_process(exit_status(NodeEnd::EarlyFailure));
}

[[noreturn]] void fatal(const bridge::FatalFailure& failure) {
  switch (failure.kind) {
    case bridge::FatalFailure::Kind::HubInfo:
      fatal_error(hub::kHubInfoFailureCause, failure.debug, failure.where);
    case bridge::FatalFailure::Kind::Unexpected:
      fatal_unexpected(failure.debug, failure.where);
    case bridge::FatalFailure::Kind::Missing:
      break;
  }
  fatal_missing(failure.where);
}

boost::asio::awaitable<void> node_main(Runtime& runtime, StartAdapter start_adapter) {
  if (auto installed = install_termination_handler(); !installed) {
    early_failure("Error setting Ctrl-C handler", installed.error());
  }
  crash::install_crash_hook();
  std::fputs("\n", stdout);
  print_green_line(translate("ros-init-start"));

  auto started = co_await run_blocking(runtime.blocking_pool(), [&] { return start_adapter(runtime); });
  if (!started && started.error().refused) {
    // Decided before the line, so that the line is the last one whichever end comes next.
    (void)decide_exit(exit_status(NodeEnd::RefusedSetting));
    std::fprintf(stderr, "%s\n", started.error().text.c_str());
    exit_process(exit_status(NodeEnd::RefusedSetting));
  }
  if (!started) fatal_unexpected(started.error().text);
  NodeParts node = std::move(started).value();

  // Kept until the exit: its parts are in use on other threads until then.
  bridge::LinkParts link;
  bridge::HubSettings hub_settings{node.settings.hub_address, node.settings.wait_for_hub, node.settings.reconnect};
  const bridge::Executors executors{runtime.main_context(), runtime.workers(), runtime.network(),
                                    runtime.blocking_pool()};
  const bridge::LinkEnd end =
      co_await bridge::run_bridge(executors, std::move(hub_settings), *node.ports, *node.log, link);
  end_process(end, *node.log);
}

}  // namespace

void end_process(const bridge::LinkEnd& end, Logger& log) {
  std::visit(Overloaded{
                 [](const bridge::StreamEnded&) { exit_process(exit_status(NodeEnd::LinkLost)); },
                 [](const bridge::ReceiveFailed&) { exit_process(exit_status(NodeEnd::LinkLost)); },
                 [&log](const bridge::WatchdogExpired&) {
                   // Decided before the line, so that the line is the last one whichever end comes next.
                   (void)decide_exit(exit_status(NodeEnd::LinkLost));
                   TESSEL_ERROR(log,
                                "Did not receive anything from websocket for too long, are the cables still good? "
                                "Quitting because the connection is very likely dead.");
                   exit_process(exit_status(NodeEnd::LinkLost));
                 },
                 [](const bridge::SendFailed& failed) { fatal_unexpected(failed.debug); },
                 [](const bridge::FatalFailure& failure) { fatal(failure); },
             },
             end);
  fatal_missing();  // every member above ends the process
}

void run_node(StartAdapter start_adapter) {
  std::signal(SIGPIPE, SIG_IGN);
  route_terminate_to_fatal();

  auto runtime = Runtime::build();
  if (!runtime) early_failure("Failed building the Runtime", runtime.error());

  auto& main_context = runtime.value()->main_context();
  boost::asio::co_spawn(main_context, node_main(*runtime.value(), std::move(start_adapter)), rethrow_task_failure);
  main_context.run();
  // node_main never finishes; reaching here is a broken invariant.
  fatal_missing();
}

}  // namespace tessel::node
