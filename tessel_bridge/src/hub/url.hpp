// Hub URLs: "ws://" + address + "/orv-bridge" and "http://" + address + "/info",
// parsed and normalised as the WHATWG URL Standard does for special schemes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessel::hub {

enum class UrlParseError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
};

/// The error's name, which is also its debug description ("InvalidPort").
std::string_view to_string(UrlParseError error);

struct ParsedUrl {
  std::string href;                   ///< normalised text, password included: never log it, log redacted()
  std::string scheme;                 ///< "ws" or "http"
  std::string username;               ///< percent-encoded; empty when there is none
  std::string password;               ///< percent-encoded; empty when there is none
  std::string host;                   ///< serialised host: lower-case, IPv6 bracketed, IDNA as ASCII
  std::optional<std::uint16_t> port;  ///< absent when it is the scheme's default
  std::string target;                 ///< path and query as sent in the request line
  std::optional<std::string> fragment;

  std::uint16_t port_or_default() const { return port.value_or(80); }
  /// The Host header value: host, and ":" port when not the default.
  std::string host_header() const;
  /// href with the password, if any, shown as "***": the form for log lines and reports.
  std::string redacted() const;
  /// [user[:***]@]host[:port]: the hub's address as the node shows it, password hidden.
  std::string redacted_authority() const;
};

[[nodiscard]] Result<ParsedUrl, UrlParseError> parse_url(std::string_view input);

struct HubUrls {
  ParsedUrl socket;  ///< ws://ADDRESS/orv-bridge
  ParsedUrl info;    ///< http://ADDRESS/info
};

/// The socket URL is parsed first, so a bad address is reported from that parse.
[[nodiscard]] Result<HubUrls, UrlParseError> build_hub_urls(std::string_view address);

/// A hub address that is not HOST[:PORT] in a way people often write it: a URL
/// (scheme, path, trailing "/"), spaces around it, or a port out of range. The
/// URL rules would read the first ones as another host or path.
struct HubAddressMistake {
  /// `"GIVEN" is not HOST[:PORT]: leave out the scheme "http://" and the trailing "/"`,
  /// or `... : its port "99999" is not a number up to 65535`; GIVEN is quoted as
  /// quote_literal does, its password as "***".
  std::string text;
  /// InvalidPort for a bad port; none for a mistake of form.
  std::optional<UrlParseError> error;

  /// The line that refuses the address given as `name`: NAME TEXT [(InvalidPort)].
  std::string line(std::string_view name) const;
};

/// The mistake in `address`, if it has one of those; nullopt otherwise (the URL
/// parse may still refuse it, with its error name).
[[nodiscard]] std::optional<HubAddressMistake> find_hub_address_mistake(std::string_view address);

}  // namespace tessel::hub
