#include "hub_link.hpp"

#include "base/utf8.hpp"
#include "console.hpp"

namespace tessel::hub_tool {

std::string info_failure(const hub::HubUrls& hub, const hub::HubQueryError& error) {
  return "hub at " + hub.info.redacted_authority() + ": " + std::string(hub::kHubInfoFailureCause) + ": " +
         escape_controls(error.debug);
}

boost::asio::awaitable<std::optional<HubLink>> connect_to_hub(boost::asio::io_context& io, const hub::HubUrls& hub,
                                                              Logger& log) {
  // Like the node: a hub that does not answer /info is not tried for ever.
  auto info = co_await hub::query_hub_info(io, hub.info, log);
  if (!info) {
    print_error(info_failure(hub, info.error()));
    co_return std::nullopt;
  }
  auto [sender, receiver] = co_await hub::open_hub_socket(io, hub.socket, log);
  co_return HubLink{std::move(sender), std::move(receiver)};
}

}  // namespace tessel::hub_tool
