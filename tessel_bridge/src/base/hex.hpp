// One hexadecimal digit's value, for the URL parser and the candump reader.
#pragma once

namespace tessel {

/// 0 to 15 for a hexadecimal digit of either case, -1 for any other character.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tessel
