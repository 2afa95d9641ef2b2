// The process-wide crash hook: report file, advice on standard error, status 1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel::crash {

inline constexpr const char* kProgramName = "tessel_bridge";
inline constexpr const char* kProgramVersion = "2.3.2";

/// Shown instead of a report path when the report could not be stored.
inline constexpr std::string_view kNotStoredPath = "<Failed to store file to disk>";

/// Runs select_language (which prints the language line) and registers the hook.
void install_crash_hook();

/// The advice text, without colour: Chinese when `language` starts with "zh".
/// `report_path` is nullopt when the report was not stored.
std::string advice_text(std::string_view language, std::string_view program_name, std::string_view message,
                        const std::optional<std::string>& report_path);

}  // namespace tessel::crash
