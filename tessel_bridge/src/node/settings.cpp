#include "node/settings.hpp"

#include <utility>

namespace tessel::node {

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

Result<NodeSettings, BlankHubAddress> make_node_settings(std::string hub_address, bool wait_for_hub) {
  // The URL parser drops tabs and line breaks: only white space is as good as nothing.
  if (is_blank(hub_address)) return Err{BlankHubAddress{}};
  return NodeSettings{std::move(hub_address), wait_for_hub};
}

}  // namespace tessel::node
