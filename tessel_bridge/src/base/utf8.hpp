// UTF-8 validity, as the environment rules and the wire codec need it, and the
// escaping that keeps outside text from driving a terminal or forging log lines.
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

/// `text` safe to log: control characters (C0, DEL, C1) as \n \r \t \0 or \u{hex},
/// bytes that are not valid UTF-8 as \xhh, everything else unchanged.
std::string escape_controls(std::string_view text);

/// `text` as a double-quoted literal: escaped as escape_controls does, and \" \\ too.
std::string quote_literal(std::string_view text);

/// The variable's value when it is set and valid UTF-8; nullopt otherwise.
std::optional<std::string> utf8_env(const char* name);

}  // namespace tessel
