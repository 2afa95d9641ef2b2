// Tasks that nothing awaits (a reader, a sender, a reporter) must not fail
// silently: asio::detached drops a task's exception with the task.
#pragma once

#include <exception>

namespace tessel {

/// The completion of a co_spawned task that nothing awaits. Its exception leaves
/// the run() of the context that ran it; on a runtime thread that is an uncaught
/// exception, which ends the process through the crash hook like any fatal failure.
inline constexpr auto rethrow_task_failure = [](std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
};

}  // namespace tessel
