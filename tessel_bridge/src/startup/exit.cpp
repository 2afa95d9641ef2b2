/*
 * One atomic holds the first decided status, and a thread-local step marks the thread that decided
 * it. Later deciders on other threads block for good. exit_process ends with the stored status,
 * which may differ from its own argument.
 */
#include "startup/exit.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tessel {
namespace {

constexpr int kUndecided = -1;

std::atomic<int> g_decided_status{kUndecided};

// The deciding thread's own progress; every other thread sees kNone.
enum class Part { kNone, kDecided, kExiting };
thread_local Part t_part = Part::kNone;

[[noreturn]] void wait_for_the_end() noexcept {
  for (;;) ::pause();
}

}  // namespace

bool decide_exit(int status) noexcept {
  if (t_part != Part::kNone) return false;
  int expected = kUndecided;
  // This thread lost the race, so another thread's exit is under way and this one sleeps in
  // pause() until the process ends.
  if (!g_decided_status.compare_exchange_strong(expected, status)) wait_for_the_end();
  t_part = Part::kDecided;
  return true;
}

bool exit_decided_elsewhere() noexcept { return t_part == Part::kNone && g_decided_status.load() != kUndecided; }

void exit_process(int status) noexcept {
  (void)decide_exit(status);
  const int decided = g_decided_status.load();
  // Re-entered on the exiting thread, for instance from a handler: end at once, skipping the
  // handlers.
  if (t_part == Part::kExiting) std::_Exit(decided);
  t_part = Part::kExiting;
  std::fflush(nullptr);
  std::quick_exit(decided);
}

}  // namespace tessel
