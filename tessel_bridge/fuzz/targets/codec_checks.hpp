// What every decoding error must look like: one of the fixed reasons, a stack of
// known (message, field) pairs, and renderings that carry both.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/schema.hpp"

namespace tessel::fuzz {

// A reason without a value is the whole description; one with a value is its prefix.
inline bool is_known_reason(std::string_view description) {
  for (std::string_view known : hub::decode_reason::kAll) {
    if (known.ends_with(": ") ? description.starts_with(known) : description == known) return true;
  }
  return false;
}

inline bool is_known_message(std::string_view name) {
  return name == "CanBridgeMessage" || name == "OrvStdCanMsg" || name == "MonotonicClock" || name == "LossIndication" ||
         name == "Info";
}

inline void check_error(const hub::DecodeError& error) {
  if (!is_known_reason(error.description)) std::abort();
  // The deepest schema path is three fields long.
  if (error.stack.size() > 3) std::abort();
  for (const auto& [message, field] : error.stack) {
    if (!is_known_message(message) || field.empty()) std::abort();
  }
  const std::string display = error.display();
  if (!display.starts_with("failed to decode Protobuf message: ") || !display.ends_with(error.description)) {
    std::abort();
  }
  if (!error.debug().starts_with("DecodeError { description: \"")) std::abort();
}

}  // namespace tessel::fuzz
