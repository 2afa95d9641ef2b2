// What the info query and the WebSocket's opening share: finding the hub's host
// within a deadline, and the words for an HTTP status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

#include "hub/url.hpp"

namespace tessel::hub {

struct Resolved {
  boost::system::error_code error;
  boost::asio::ip::tcp::resolver::results_type endpoints;
};

/// Resolves with the system resolver, giving up at `deadline` (the error is then
/// Beast's timeout). On the caller's executor, a strand or a context of one thread.
boost::asio::awaitable<Resolved> resolve_before(const ParsedUrl& url, std::chrono::steady_clock::time_point deadline);

/// "HTTP 404 Not Found": the status with its standard reason phrase. The server's
/// own phrase is not shown: it is outside text, and a number says enough.
std::string http_status_text(unsigned status);

}  // namespace tessel::hub
