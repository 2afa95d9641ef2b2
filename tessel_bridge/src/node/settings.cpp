#include "node/settings.hpp"

#include <utility>

#include "hub/url.hpp"

namespace tessel::node {

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

Result<NodeSettings, SettingsError> make_node_settings(std::string_view hub_address_name, std::string hub_address,
                                                       bool wait_for_hub) {
  // The URL parser drops tabs and line breaks: only white space is as good as nothing.
  if (is_blank(hub_address)) return Err{SettingsError{SettingsError::Kind::BlankHubAddress, {}}};
  if (auto mistake = hub::find_hub_address_mistake(hub_address)) {
    return Err{SettingsError{SettingsError::Kind::BadHubAddress, mistake->line(hub_address_name)}};
  }
  return NodeSettings{std::move(hub_address), wait_for_hub};
}

}  // namespace tessel::node
