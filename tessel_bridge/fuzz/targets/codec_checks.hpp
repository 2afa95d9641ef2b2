// What every decoding error must look like: one of the fixed reasons, a stack of
// known (message, field) pairs, and renderings that carry both.
#pragma once

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/schema.hpp"

namespace tessel::fuzz {

inline bool starts_with_known_reason(std::string_view reason) {
  static constexpr std::array<std::string_view, 10> kReasons = {
      "invalid varint",          "invalid key value: ",       "invalid wire type value: ",
      "invalid tag value: 0",    "invalid wire type: ",       "buffer underflow",
      "delimited length exceeded", "unexpected end group tag", "recursion limit reached",
      "invalid string value: data is not UTF-8 encoded"};
  for (auto known : kReasons) {
    if (reason.starts_with(known)) return true;
  }
  return false;
}

inline bool is_known_message(std::string_view name) {
  return name == "CanBridgeMessage" || name == "OrvStdCanMsg" || name == "MonotonicClock" ||
         name == "LossIndication" || name == "Info";
}

inline void check_error(const hub::DecodeError& error) {
  if (!starts_with_known_reason(error.description)) std::abort();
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
