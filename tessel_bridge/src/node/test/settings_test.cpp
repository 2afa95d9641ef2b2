#include "node/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessel::node {
namespace {

TEST(NodeSettings, RefusesABlankOrMistakenHubAddressAndKeepsAnyOtherAsGiven) {
  using Kind = SettingsError::Kind;
  struct Case {
    std::string address;
    std::optional<Kind> refused;
  };
  const std::vector<Case> cases = {
      {"", Kind::BlankHubAddress},
      {" ", Kind::BlankHubAddress},
      {" \t\r\n\f\v", Kind::BlankHubAddress},
      {"192.168.1.10", std::nullopt},
      {"user:pw@hub", std::nullopt},
      {"hub.local:8080\n", std::nullopt},  // the URL parse drops the line break
      {" hub.local:8080 ", Kind::BadHubAddress},
      {"http://hub.local:8080", Kind::BadHubAddress},
      {"hub.local:8080/", Kind::BadHubAddress},
      {"hub.local:99999", Kind::BadHubAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.address + "\"");
    auto settings = make_node_settings("can_hub_addr", c.address, true);
    ASSERT_EQ(settings.ok(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(settings.error().kind, *c.refused);
    } else {
      EXPECT_EQ(settings->hub_address, c.address);
      EXPECT_TRUE(settings->wait_for_hub);
    }
  }
}

TEST(NodeSettings, TheRefusingLineNamesTheParameterAsTheProgramTakesIt) {
  auto settings = make_node_settings("--can-hub-addr", "http://u:pw@hub/", false);
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(
      settings.error().line,
      R"(--can-hub-addr "http://u:***@hub/" is not HOST[:PORT]: leave out the scheme "http://" and the trailing "/")");
}

}  // namespace
}  // namespace tessel::node
