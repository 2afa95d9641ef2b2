// An error value with an optional chain of underlying causes, and its full report
// as the bridge loop logs it.
#pragma once

#include <string>
#include <vector>

namespace tessel::bridge {

struct ErrorValue {
  std::string description;
  std::vector<std::string> causes;  ///< outermost first
};

/// The description; with causes, a blank line, "Caused by:" and one line per cause
/// ("    cause" for one, "    0: cause" numbered for several; continuation lines
/// indented to match).
std::string full_report(const ErrorValue& error);

}  // namespace tessel::bridge
