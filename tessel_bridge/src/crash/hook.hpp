// The process-wide crash hook: report file, advice on standard error, status 1.
#pragma once

namespace tessel::crash {

inline constexpr const char* kProgramName = "tessel_bridge";
inline constexpr const char* kProgramVersion = "2.3.2";

/// Runs select_language (which prints the language line) and registers the hook.
void install_crash_hook();

}  // namespace tessel::crash
