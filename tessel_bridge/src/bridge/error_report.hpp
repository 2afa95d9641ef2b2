// Why handling one hub item failed, and its report as the bridge loop logs it.
#pragma once

#include <string>

namespace tessel::bridge {

struct ErrorValue {
  std::string description;
};

/// What follows "Error handling websocket message: ": the description as it stands.
inline std::string full_report(const ErrorValue& error) { return error.description; }

}  // namespace tessel::bridge
