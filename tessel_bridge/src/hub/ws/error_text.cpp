/*
 * Turns a Boost error code into the link's text: a fixed word for Beast's timeout, otherwise its
 * category, number and message.
 */
#include "hub/ws/error_text.hpp"

#include <boost/beast/core/error.hpp>

namespace tessel::hub {

std::string describe_error(const boost::system::error_code& ec) {
  if (ec == boost::beast::error::timeout) return "TimedOut";
  return "Error { category: \"" + std::string(ec.category().name()) + "\", code: " + std::to_string(ec.value()) +
         ", message: \"" + ec.message() + "\" }";
}

}  // namespace tessel::hub
