/*
 * Funnels every fatal failure, including std::terminate once routed here, into enter_crash_hook,
 * which calls the hook stored by set_crash_hook. If no hook is stored, or the hook returns, it
 * writes the message to standard error itself and ends through exit_process with status 1.
 */
#include "startup/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/write_all.hpp"
#include "startup/exit.hpp"
#include "startup/exit_status.hpp"

namespace tessel {
namespace {

std::atomic<CrashHook> g_crash_hook{nullptr};

// std::terminate (an uncaught exception, a noexcept violation) becomes a fatal failure.
[[noreturn]] void on_terminate() noexcept {
  // Rethrowing is the only way to reach what(). Exceptions not derived from std::exception fall
  // through and end without text.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      fatal_failure(std::string("Uncaught exception: ") + e.what());
    } catch (...) {
    }
  }
  fatal_failure_without_text();
}

}  // namespace

void set_crash_hook(CrashHook hook) noexcept { g_crash_hook.store(hook); }

void route_terminate_to_fatal() noexcept { std::set_terminate(on_terminate); }

namespace detail {

// noinline keeps this frame on the stack, so the crash report can find kCrashEntryName and drop
// the frames above it.
__attribute__((noinline)) void enter_crash_hook(const FailureInfo& info) noexcept {
  if (CrashHook hook = g_crash_hook.load()) {
    hook(info);
  }
  // No hook yet: report plainly, unless this thread had decided the end before.
  if (decide_exit(exit_status(NodeEnd::FatalFailure))) {
    std::string text = info.message.value_or("Unknown panic");
    text += "\n";
    (void)write_all(STDERR_FILENO, text);
  }
  exit_process(exit_status(NodeEnd::FatalFailure));
}

}  // namespace detail

void fatal_failure(std::string message, std::source_location where) noexcept {
  detail::enter_crash_hook(FailureInfo{std::move(message), where.file_name(), where.line()});
}

void fatal_error(std::string_view cause, std::string_view debug_description, std::source_location where) noexcept {
  std::string message;
  message.reserve(cause.size() + 2 + debug_description.size());
  message.append(cause).append(": ").append(debug_description);
  fatal_failure(std::move(message), where);
}

void fatal_failure_without_text(std::source_location where) noexcept {
  detail::enter_crash_hook(FailureInfo{std::nullopt, where.file_name(), where.line()});
}

}  // namespace tessel
