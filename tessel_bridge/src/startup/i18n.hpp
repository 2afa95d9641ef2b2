// The message catalogue (English and Simplified Chinese), the process-wide
// current language and the choice of language from LANG.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

/// The text for `key` in the current language, after the fallback chain
/// (cut the tag at its last hyphen, drop a trailing "-x", finally "en"); the key
/// itself when no language has it.
std::string translate(std::string_view key);

/// The text stored for exactly `tag` and `key`, or nullopt.
std::optional<std::string> translate_in(std::string_view tag, std::string_view key);

void set_language(std::string tag);
std::string current_language();

struct LanguageChoice {
  std::string tag;    ///< "zh-CN" or "en-US"
  std::string value;  ///< LANG's value, or "en" when LANG is unusable
  std::string line;   ///< the announcement, without colour or line feed
};

/// The pure rule: `lang` is LANG's raw value (nullopt when unset).
LanguageChoice choose_language(const std::optional<std::string>& lang);

/// Reads LANG, sets the current language, prints the green announcement line and
/// returns LANG's value (or "en").
std::string select_language();

}  // namespace tessel
