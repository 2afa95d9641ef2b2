#include "hub/url.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace tessel::hub {
namespace {

struct UrlCase {
  std::string_view address;
  std::string_view socket_href;
  std::string_view info_href;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.address << '"'; }

class HubUrlsFromAddress : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HubUrlsFromAddress, NormalisesBothUrls) {
  const auto& c = GetParam();
  auto urls = build_hub_urls(c.address);
  ASSERT_TRUE(urls.ok()) << c.address << ": " << to_string(urls.error());
  EXPECT_EQ(urls->socket.href, c.socket_href);
  EXPECT_EQ(urls->info.href, c.info_href);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, HubUrlsFromAddress,
    ::testing::Values(
        UrlCase{"192.0.2.10:80", "ws://192.0.2.10/orv-bridge", "http://192.0.2.10/info"},
        UrlCase{"192.0.2.10:8080", "ws://192.0.2.10:8080/orv-bridge", "http://192.0.2.10:8080/info"},
        UrlCase{"hub.local:0080", "ws://hub.local/orv-bridge", "http://hub.local/info"},
        UrlCase{"HUB.Example.COM", "ws://hub.example.com/orv-bridge", "http://hub.example.com/info"},
        UrlCase{"%48ub.local", "ws://hub.local/orv-bridge", "http://hub.local/info"},
        // IPv4 in its other forms: fewer parts, hex, octal, a trailing dot.
        UrlCase{"3221226058", "ws://192.0.2.74/orv-bridge", "http://192.0.2.74/info"},
        UrlCase{"0xC0.0250.2.10", "ws://192.168.2.10/orv-bridge", "http://192.168.2.10/info"},
        UrlCase{"0xc0.0250.522", "ws://192.168.2.10/orv-bridge", "http://192.168.2.10/info"},
        UrlCase{"127.1", "ws://127.0.0.1/orv-bridge", "http://127.0.0.1/info"},
        UrlCase{"192.0.2.10.", "ws://192.0.2.10/orv-bridge", "http://192.0.2.10/info"},
        // IPv6 keeps its brackets, is compressed and lower-cased; embedded IPv4 becomes hex.
        UrlCase{"[2001:DB8:0:0:0:0:0:1]:80", "ws://[2001:db8::1]/orv-bridge", "http://[2001:db8::1]/info"},
        UrlCase{"[0:0:1:0:0:0:0:0]:9000", "ws://[0:0:1::]:9000/orv-bridge", "http://[0:0:1::]:9000/info"},
        UrlCase{"[1:0:0:2:0:0:0:3]", "ws://[1:0:0:2::3]/orv-bridge", "http://[1:0:0:2::3]/info"},
        UrlCase{"[::ffff:192.0.2.1]", "ws://[::ffff:c000:201]/orv-bridge", "http://[::ffff:c000:201]/info"},
        // International names become their ASCII form.
        UrlCase{"Bücher.example", "ws://xn--bcher-kva.example/orv-bridge", "http://xn--bcher-kva.example/info"},
        UrlCase{"fa\xC3\x9F.de", "ws://xn--fa-hia.de/orv-bridge", "http://xn--fa-hia.de/info"},
        UrlCase{"\xEF\xBC\xA8UB", "ws://hub/orv-bridge", "http://hub/info"},
        // What else the address carries lands where the URL rules put it.
        UrlCase{"user:pa ss@hub:81", "ws://user:pa%20ss@hub:81/orv-bridge", "http://user:pa%20ss@hub:81/info"},
        UrlCase{"hub/base", "ws://hub/base/orv-bridge", "http://hub/base/info"},
        UrlCase{"hub\\a/../b", "ws://hub/b/orv-bridge", "http://hub/b/info"},
        UrlCase{"hub?x=1", "ws://hub/?x=1/orv-bridge", "http://hub/?x=1/info"},
        UrlCase{"hub#frag", "ws://hub/#frag/orv-bridge", "http://hub/#frag/info"},
        UrlCase{"hub\t:8\n1", "ws://hub:81/orv-bridge", "http://hub:81/info"},
        // Nothing at all: the slashes before the path are skipped and the path becomes the host.
        UrlCase{"", "ws://orv-bridge/", "http://info/"}));

struct UrlErrorCase {
  std::string_view address;
  UrlParseError error;
};

void PrintTo(const UrlErrorCase& c, std::ostream* os) { *os << '"' << c.address << "\" -> " << to_string(c.error); }

class BadHubAddress : public ::testing::TestWithParam<UrlErrorCase> {};

TEST_P(BadHubAddress, NamesTheParseError) {
  const auto& c = GetParam();
  auto urls = build_hub_urls(c.address);
  ASSERT_FALSE(urls.ok()) << c.address << " gave " << urls->socket.href;
  EXPECT_EQ(to_string(urls.error()), to_string(c.error)) << c.address;
}

INSTANTIATE_TEST_SUITE_P(Addresses, BadHubAddress,
                         ::testing::Values(UrlErrorCase{"192.0.2.10:65536", UrlParseError::InvalidPort},
                                           UrlErrorCase{"192.0.2.10:99999999999", UrlParseError::InvalidPort},
                                           UrlErrorCase{"hub:8o", UrlParseError::InvalidPort},
                                           UrlErrorCase{":80", UrlParseError::EmptyHost},
                                           UrlErrorCase{"user@", UrlParseError::EmptyHost},
                                           UrlErrorCase{"1.2.3.256", UrlParseError::InvalidIpv4Address},
                                           UrlErrorCase{"1.2.3.4.5", UrlParseError::InvalidIpv4Address},
                                           UrlErrorCase{"256.1.1", UrlParseError::InvalidIpv4Address},
                                           UrlErrorCase{"hub.09", UrlParseError::InvalidIpv4Address},
                                           UrlErrorCase{"hub.0x", UrlParseError::InvalidIpv4Address},
                                           UrlErrorCase{"4294967296", UrlParseError::InvalidIpv4Address},
                                           UrlErrorCase{"h<b", UrlParseError::InvalidDomainCharacter},
                                           UrlErrorCase{"h%3Cb", UrlParseError::InvalidDomainCharacter},
                                           UrlErrorCase{"h%25b", UrlParseError::InvalidDomainCharacter},
                                           UrlErrorCase{"h b", UrlParseError::InvalidDomainCharacter},
                                           UrlErrorCase{"h|b", UrlParseError::InvalidDomainCharacter},
                                           UrlErrorCase{"xn--zz", UrlParseError::IdnaError},
                                           UrlErrorCase{"h%FFb", UrlParseError::IdnaError},
                                           UrlErrorCase{"[2001:db8::1", UrlParseError::InvalidIpv6Address},
                                           UrlErrorCase{"[1:2:3:4:5:6:7:8:9]", UrlParseError::InvalidIpv6Address},
                                           UrlErrorCase{"[1::2::3]", UrlParseError::InvalidIpv6Address},
                                           UrlErrorCase{"[:1]", UrlParseError::InvalidIpv6Address},
                                           UrlErrorCase{"[::1.2.3.256]", UrlParseError::InvalidIpv6Address},
                                           UrlErrorCase{"[::01.2.3.4]", UrlParseError::InvalidIpv6Address},
                                           UrlErrorCase{"[g::1]", UrlParseError::InvalidIpv6Address}));

TEST(ParseUrl, SplitsTheRequestParts) {
  auto url = parse_url("ws://User@Hub.Local:8080/a/./b/%2e%2E/c?q=1 2#f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href, "ws://User@hub.local:8080/a/c?q=1%202#f");
  EXPECT_EQ(url->host, "hub.local");
  EXPECT_EQ(url->port_or_default(), 8080);
  EXPECT_EQ(url->host_header(), "hub.local:8080");
  EXPECT_EQ(url->target, "/a/c?q=1%202");

  auto plain = parse_url("http://[::1]/info");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 80);
  EXPECT_EQ(plain->host_header(), "[::1]");
}

TEST(ParsedUrl, RedactedShowsThePasswordAsStarsAndNothingElseChanges) {
  struct Case {
    std::string_view address;
    std::string_view redacted_socket;
    std::string_view redacted_authority;
  };
  const Case cases[] = {
      {"user:secret@hub.local", "ws://user:***@hub.local/orv-bridge", "user:***@hub.local"},
      {"user:s:e@c%72et@[::1]:81", "ws://user:***@[::1]:81/orv-bridge", "user:***@[::1]:81"},
      {":secret@hub", "ws://:***@hub/orv-bridge", ":***@hub"},
      {"user:@hub", "ws://user@hub/orv-bridge", "user@hub"},
      {"user@hub#f", "ws://user@hub/#f/orv-bridge", "user@hub"},
      {"hub.local:8080", "ws://hub.local:8080/orv-bridge", "hub.local:8080"},
      {"hub.local", "ws://hub.local/orv-bridge", "hub.local"},
      {"10.0.0.2:8080", "ws://10.0.0.2:8080/orv-bridge", "10.0.0.2:8080"},
      {"[::1]:81", "ws://[::1]:81/orv-bridge", "[::1]:81"},
      {"user@hub.local", "ws://user@hub.local/orv-bridge", "user@hub.local"},
      {"user:secret@hub.local:81", "ws://user:***@hub.local:81/orv-bridge", "user:***@hub.local:81"},
      {":secret@hub.local", "ws://:***@hub.local/orv-bridge", ":***@hub.local"},
  };
  for (const auto& c : cases) {
    auto urls = build_hub_urls(c.address);
    ASSERT_TRUE(urls.ok()) << c.address;
    EXPECT_EQ(urls->socket.redacted(), c.redacted_socket) << c.address;
    EXPECT_EQ(urls->socket.redacted_authority(), c.redacted_authority) << c.address;
    EXPECT_EQ(urls->info.redacted().find("secret"), std::string::npos) << c.address;
  }
  // The password is only hidden in the text: the parts the request is made of are as before.
  auto urls = build_hub_urls("user:secret@hub.local");
  EXPECT_EQ(urls->info.href, "http://user:secret@hub.local/info");
  EXPECT_EQ(urls->info.redacted(), "http://user:***@hub.local/info");
  EXPECT_EQ(urls->info.host_header(), "hub.local");
  EXPECT_EQ(urls->info.target, "/info");
}

TEST(ParseUrl, RefusesInputWithoutAScheme) {
  auto url = parse_url("hub.local/info");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(to_string(url.error()), "RelativeUrlWithoutBase");
}

// What people write for HOST[:PORT] that the URL rules would read as another host or
// path: each mistake is named, with the address as given and its password hidden.
TEST(HubAddressMistake, NamesWhatToLeaveOutOrTheBadPort) {
  struct Case {
    std::string_view address;
    std::string_view line;  // empty: no mistake of these
  };
  const Case cases[] = {
      {"192.168.1.10:8080", ""},
      {"user:secret@hub.local:81", ""},
      {"[::1]:9000", ""},
      {"hub:", ""},        // an empty port is the default one
      {"hub:0080", ""},    // leading zeros are still the port 80
      {"hub:8080\n", ""},  // the URL parse drops line breaks: a file's last line works as it is
      {"http://192.168.1.10:8080",
       R"(can_hub_addr "http://192.168.1.10:8080" is not HOST[:PORT]: leave out the scheme "http://")"},
      {"WS://hub", R"(can_hub_addr "WS://hub" is not HOST[:PORT]: leave out the scheme "WS://")"},
      {"hub:8080/", R"(can_hub_addr "hub:8080/" is not HOST[:PORT]: leave out the trailing "/")"},
      {"hub/info", R"(can_hub_addr "hub/info" is not HOST[:PORT]: leave out the path "/info")"},
      {"hub?x=1", R"(can_hub_addr "hub?x=1" is not HOST[:PORT]: leave out the path "?x=1")"},
      {"hub\\base", R"(can_hub_addr "hub\\base" is not HOST[:PORT]: leave out the path "\\base")"},
      {"http://user:secret@hub:8080/",
       R"(can_hub_addr "http://user:***@hub:8080/" is not HOST[:PORT]: leave out the scheme "http://" and the trailing "/")"},
      {" hub.local", R"(can_hub_addr " hub.local" is not HOST[:PORT]: leave out the spaces around it)"},
      {"ws://hub/orv-bridge \f",
       R"(can_hub_addr "ws://hub/orv-bridge \u{c}" is not HOST[:PORT]: leave out the scheme "ws://", the path "/orv-bridge" and the spaces around it)"},
      // A password holding '/' or '@' is still hidden: credentials run up to the last '@'.
      {"u:pa/s@s@hub/", R"(can_hub_addr "u:***@hub/" is not HOST[:PORT]: leave out the trailing "/")"},
      {"u:pa/s@s@hub",
       R"(can_hub_addr "u:***@hub" is not HOST[:PORT]: write "/", "\", "?" and "#" in the user name or password as %2F, %5C, %3F and %23)"},
      {"u:p?w@hub",
       R"(can_hub_addr "u:***@hub" is not HOST[:PORT]: write "/", "\", "?" and "#" in the user name or password as %2F, %5C, %3F and %23)"},
      {"u:p%2Fw@hub", ""},
      {"127.0.0.1:99999",
       R"(can_hub_addr "127.0.0.1:99999" is not HOST[:PORT]: its port "99999" is not a number up to 65535 (InvalidPort))"},
      {"user:s3cret@hub:8o",
       R"(can_hub_addr "user:***@hub:8o" is not HOST[:PORT]: its port "8o" is not a number up to 65535 (InvalidPort))"},
      {"[::1]:-1",
       R"(can_hub_addr "[::1]:-1" is not HOST[:PORT]: its port "-1" is not a number up to 65535 (InvalidPort))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    const auto mistake = find_hub_address_mistake(c.address);
    if (c.line.empty()) {
      EXPECT_FALSE(mistake.has_value()) << mistake->text;
      // What passes here is what the URL rules read as HOST[:PORT]: the socket URL's path stays the hub's.
      auto urls = build_hub_urls(c.address);
      ASSERT_TRUE(urls.ok());
      EXPECT_EQ(urls->socket.target, "/orv-bridge");
      continue;
    }
    ASSERT_TRUE(mistake.has_value());
    EXPECT_EQ(mistake->line("can_hub_addr"), c.line);
    // Every one of them the URL rules would either refuse or read as another host or path.
    auto urls = build_hub_urls(c.address);
    EXPECT_TRUE(!urls.ok() || urls->socket.target != "/orv-bridge" || urls->socket.host == "http" ||
                urls->socket.host == "ws");
  }
}

}  // namespace
}  // namespace tessel::hub
