// UTF-8 validity, as the environment rules and the wire codec need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

/// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, max U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

/// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD, so that
/// paths and file names of any bytes can go into UTF-8 output.
std::string to_utf8_lossy(std::string_view bytes);

/// The variable's value when it is set and valid UTF-8; nullopt otherwise.
std::optional<std::string> utf8_env(const char* name);

}  // namespace tessel
