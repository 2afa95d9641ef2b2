#include "dds/settings.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "dds/names.hpp"

namespace tessel::dds {
namespace {

Result<DdsSettings, SettingsError> parse(std::vector<std::string_view> args,
                                         std::optional<std::string_view> domain = std::nullopt) {
  return parse_settings(args, domain);
}

TEST(DdsSettings, DefaultsAreTheRos1NodesNames) {
  auto settings = parse({"--can-hub-addr", "127.0.0.1:8080"});
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->node.hub_address, "127.0.0.1:8080");
  EXPECT_EQ(settings->fully_qualified_name(), "/tessel_bridge");
  EXPECT_EQ(settings->topic_prefix, "/tessel_topics");
  EXPECT_EQ(settings->layout, DiscoveryLayout::Jazzy);
  EXPECT_EQ(settings->history_depth, 5u);
  EXPECT_EQ(settings->domain_id, 0u);
  EXPECT_FALSE(settings->node.reconnect);
}

TEST(DdsSettings, OwnOptionsAndRos2Arguments) {
  auto ours = parse({"--can-hub-addr=hub.local", "--node-name", "left", "--namespace", "/robot", "--topic-prefix",
                     "/robot/can", "--distro", "humble", "--depth=10"});
  ASSERT_TRUE(ours) << ours.error().text;
  EXPECT_EQ(ours->fully_qualified_name(), "/robot/left");
  EXPECT_EQ(ours->topic_prefix, "/robot/can");
  EXPECT_EQ(ours->layout, DiscoveryLayout::Humble);
  EXPECT_EQ(ours->history_depth, 10u);
  EXPECT_FALSE(ours->node.reconnect);
  auto flag = parse({"--reconnect", "--can-hub-addr", "h", "--queue-size", "1000"});
  ASSERT_TRUE(flag) << flag.error().text;
  EXPECT_TRUE(flag->node.reconnect);
  EXPECT_EQ(flag->history_depth, 1000u);
  EXPECT_EQ(flag->node.queue_size, 1000u);

  auto ros = parse({"--ros-args", "-p", "can_hub_addr:=10.0.0.2:80", "-p", "use_sim_time:=false", "-r", "__node:=right",
                    "-r", "__ns:=/a/b", "-p", "reconnect:=true", "--", "--depth", "10"});
  ASSERT_TRUE(ros) << ros.error().text;
  EXPECT_EQ(ros->node.hub_address, "10.0.0.2:80");
  EXPECT_EQ(ros->fully_qualified_name(), "/a/b/right");
  EXPECT_EQ(ros->history_depth, 10u);
  EXPECT_TRUE(ros->node.reconnect);
  // An absolute prefix stays where it is; a relative one goes into the namespace.
  EXPECT_EQ(ros->topic_prefix, "/tessel_topics");
  auto relative = parse({"--can-hub-addr", "h", "--namespace", "/a", "--topic-prefix", "can"});
  ASSERT_TRUE(relative) << relative.error().text;
  EXPECT_EQ(relative->topic_prefix, "/a/can");
}

TEST(DdsSettings, DomainIdAsRos2ReadsIt) {
  const std::vector<std::string_view> args = {"--can-hub-addr", "h"};
  struct Case {
    std::optional<std::string_view> env;
    std::optional<std::uint32_t> domain;  // nullopt: refused
  };
  for (const Case& c : {Case{std::nullopt, 0}, Case{"", 0}, Case{"42", 42}, Case{"232", 232}, Case{"233", {}},
                        Case{"-1", {}}, Case{"7x", {}}, Case{" 7", {}}}) {
    auto settings = parse_settings(args, c.env);
    EXPECT_EQ(settings.ok(), c.domain.has_value()) << (c.env ? *c.env : "(unset)");
    if (settings && c.domain) {
      EXPECT_EQ(settings->domain_id, *c.domain);
    }
  }
}

TEST(DdsSettings, RefusesWhatRos2WouldNot) {
  const std::vector<std::vector<std::string_view>> cases = {
      {},                                                             // no hub
      {"--can-hub-addr"},                                             // no value
      {"--can-hub-addr", ""},                                         // blank: the URL's path would be the host
      {"--can-hub-addr", " \t"},                                      // only white space
      {"--ros-args", "-p", "can_hub_addr:="},                         // blank
      {"--can-hub-addr", "h", "--node-name", "2fast"},                // digit first
      {"--can-hub-addr", "h", "--namespace", "relative"},             // not absolute
      {"--can-hub-addr", "h", "--namespace", "/a//b"},                // empty token
      {"--can-hub-addr", "h", "--topic-prefix", "/t/"},               // trailing slash
      {"--can-hub-addr", "h", "--distro", "iron"},                    // unknown layout
      {"--can-hub-addr", "h", "--depth", "7"},                        // 5 or 10 only
      {"--can-hub-addr", "h", "--verbose"},                           // unknown option
      {"--ros-args", "-p", "can_hub_addr"},                           // no :=
      {"--can-hub-addr", "h", "--ros-args", "-p", "reconnect:=yes"},  // true or false
      {"--can-hub-addr", "h", "--queue-size", "0"},                   // at least one
      {"--can-hub-addr", "h", "--ros-args", "-p", "queue_size:=-1"},
      {"--ros-args", "-p", "can_hub_addr:=h", "-r", "/a:=/b"},  // topic remapping: use --topic-prefix
  };
  for (const auto& args : cases) {
    auto settings = parse(args);
    EXPECT_FALSE(settings) << (args.empty() ? "(none)" : args.back());
    if (!settings) {
      EXPECT_FALSE(settings.error().text.empty());
    }
  }
}

TEST(DdsSettings, AHubAddressThatIsNotHostAndPortIsNamedAsItWasGiven) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view text;
  };
  const Case cases[] = {
      {{"--can-hub-addr", "http://u:pw@hub:8080/"},
       R"(--can-hub-addr "http://u:***@hub:8080/" is not HOST[:PORT]: leave out the scheme "http://" and the trailing "/")"},
      {{"--ros-args", "-p", "can_hub_addr:=hub:70000"},
       R"(can_hub_addr "hub:70000" is not HOST[:PORT]: its port "70000" is not a number up to 65535 (InvalidPort))"},
  };
  for (const auto& c : cases) {
    auto settings = parse(c.args);
    ASSERT_FALSE(settings) << c.args.back();
    EXPECT_EQ(settings.error().text, c.text);
  }
}

TEST(DdsNames, TopicsUnderRt) {
  EXPECT_EQ(dds_topic_name(receive_topic("/tessel_topics", "tsl_sensor_distance")),
            "rt/tessel_topics/com_recv_tsl_sensor_distance");
  EXPECT_EQ(dds_topic_name(send_topic("/tessel_topics")), "rt/tessel_topics/com_send_tsl");
  EXPECT_EQ(dds_topic_name(send_topic("/")), "rt/com_send_tsl");
  EXPECT_EQ(dds_topic_name(std::string(kDiagnosticsTopic)), "rt/diagnostics");
}

}  // namespace
}  // namespace tessel::dds
