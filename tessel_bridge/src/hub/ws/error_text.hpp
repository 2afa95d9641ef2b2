// The link's words for an error, as its log lines and items carry them.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace tessel::hub {

/// "TimedOut" for a timeout, else `Error { category: "...", code: N, message: "..." }`.
std::string describe_error(const boost::system::error_code& ec);

}  // namespace tessel::hub
