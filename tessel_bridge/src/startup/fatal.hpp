// Fatal failures: what the code raises when it cannot go on. Every one, from any
// thread, ends in the process-wide crash hook (installed by the crash reporter);
// before a hook exists the message goes to standard error and the process ends
// with status 1.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tessel {

/// Cause for an operation that was expected to succeed but returned an error.
inline constexpr std::string_view kUnexpectedErrorCause = "An operation that was expected to succeed returned an error";
/// Message for a value that was expected to be there but was absent.
inline constexpr std::string_view kMissingValueText = "A value that was expected to be present was absent";

struct FailureInfo {
  std::optional<std::string> message;  ///< nullopt: the failure carried no text
  std::string file;
  std::uint32_t line = 0;
};

/// The hook never returns; it ends the process.
using CrashHook = void (*)(const FailureInfo&);

/// Replaces the process-wide crash hook.
void set_crash_hook(CrashHook hook) noexcept;

/// Makes std::terminate (an uncaught exception, a noexcept violation) a fatal failure.
void route_terminate_to_fatal() noexcept;

/// Raises a fatal failure with a text message.
[[noreturn]] void fatal_failure(std::string message,
                                std::source_location where = std::source_location::current()) noexcept;

/// Raises a fatal failure whose message is `cause`, ": " and the error's debug description.
[[noreturn]] void fatal_error(std::string_view cause, std::string_view debug_description,
                              std::source_location where = std::source_location::current()) noexcept;

/// Raises a fatal failure with the generic cause for an unexpected error value.
[[noreturn]] inline void fatal_unexpected(std::string_view debug_description,
                                          std::source_location where = std::source_location::current()) noexcept {
  fatal_error(kUnexpectedErrorCause, debug_description, where);
}

/// Raises a fatal failure with the generic missing-value text.
[[noreturn]] inline void fatal_missing(std::source_location where = std::source_location::current()) noexcept {
  fatal_failure(std::string(kMissingValueText), where);
}

/// Raises a fatal failure whose message is not a text.
[[noreturn]] void fatal_failure_without_text(std::source_location where = std::source_location::current()) noexcept;

/// Every fatal failure passes through this routine on its way to the hook. The crash
/// report drops the stack entries above it (capture, reporter, hook). Not for direct use.
namespace detail {
[[noreturn]] void enter_crash_hook(const FailureInfo& info) noexcept;
inline constexpr std::string_view kCrashEntryName = "tessel::detail::enter_crash_hook";
}  // namespace detail

}  // namespace tessel
