// Any hub address: forming the hub URLs never crashes, and a success is stable:
// each normalised text parses back to itself, since the node's requests are made
// from it; the logged form is the same URL with any password as ***. An address that is a bare authority gives both
// URLs the same host and port. (One that is empty or holds '/', '\\', '?' or '#' need not: "" gives the hosts
// "orv-bridge" and "info", as the URL rules read it.) An address with no mistake of
// form (find_hub_address_mistake) keeps the hub's own paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/url.hpp"

namespace {

using tessel::hub::ParsedUrl;

void check(bool invariant) {
  if (!invariant) std::abort();
}

void check_normalised(const ParsedUrl& url, std::string_view scheme) {
  check(url.scheme == scheme);
  check(!url.host.empty());
  for (char c : url.host) check(!(c >= 'A' && c <= 'Z'));
  check(!url.port || *url.port != 80);
  check(!url.target.empty() && url.target.front() == '/');
  check(url.href.starts_with(std::string(scheme) + "://"));

  auto again = tessel::hub::parse_url(url.href);
  check(again.ok());
  check(again->href == url.href);
  check(again->host == url.host);
  check(again->port == url.port);
  check(again->target == url.target);

  const std::string shown = url.redacted();
  if (url.password.empty()) {
    check(shown == url.href);
  } else {
    auto logged = tessel::hub::parse_url(shown);
    check(logged.ok());
    check(logged->password == "***" && logged->username == url.username);
    check(logged->host == url.host && logged->port == url.port && logged->target == url.target);
  }
}

bool is_bare_authority(std::string_view address) {
  bool has_content = false;
  for (char c : address) {
    if (c == '/' || c == '\\' || c == '?' || c == '#') return false;
    // Leading and trailing C0 controls and spaces are stripped, tabs and newlines dropped.
    if (static_cast<unsigned char>(c) > 0x20) has_content = true;
  }
  return has_content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  auto urls = tessel::hub::build_hub_urls(address);
  if (!urls) {
    check(!tessel::hub::to_string(urls.error()).empty());
    return 0;
  }
  check_normalised(urls->socket, "ws");
  check_normalised(urls->info, "http");
  // An address that the start-up check passes is read as HOST[:PORT]: the requests
  // go to the hub's own paths, never to a path the address brought along.
  // (A blank one is refused before: the node layer's is_blank.)
  const bool blank = address.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
  if (!blank && !tessel::hub::find_hub_address_mistake(address)) {
    check(urls->socket.target == "/orv-bridge");
    check(urls->info.target == "/info");
  }
  if (is_bare_authority(address)) {
    check(urls->socket.host == urls->info.host);
    check(urls->socket.port == urls->info.port);
    check(urls->socket.host_header() == urls->info.host_header());
  }
  return 0;
}
