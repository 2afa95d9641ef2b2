#include "node/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::node {
namespace {

TEST(NodeSettings, RefusesABlankHubAddressAndKeepsAnyOtherAsGiven) {
  struct Case {
    std::string address;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"", false},
      {" ", false},
      {" \t\r\n\f\v", false},
      {"192.168.1.10", true},
      {" hub.local:8080 ", true},  // the URL builder's business, not a blank one
      {"user:pw@hub", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.address + "\"");
    auto settings = make_node_settings(c.address, true);
    ASSERT_EQ(settings.ok(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(settings->hub_address, c.address);
      EXPECT_TRUE(settings->wait_for_hub);
    }
  }
}

}  // namespace
}  // namespace tessel::node
