#include "info_command.hpp"

#include "console.hpp"
#include "hub/connection.hpp"
#include "hub/info_fields.hpp"
#include "hub_link.hpp"

namespace tessel::hub_tool {

boost::asio::awaitable<int> run_info(boost::asio::io_context& io, const InfoCommand& command, Logger& log) {
  auto info = co_await hub::query_hub_info(io, command.hub.info, log);
  if (!info) {
    print_error(info_failure(command.hub, info.error()));
    co_return 1;
  }
  for (const auto& [key, value] : hub::info_fields(*info)) print_line(key + ": " + value);
  co_return 0;
}

}  // namespace tessel::hub_tool
