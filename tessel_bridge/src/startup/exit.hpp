// How the node ends once it runs: every exit (signal, link lost, shutdown request,
// fatal failure) goes through here. The first decision to end the process fixes
// its status: two ends racing (a signal during the unregistration after a fatal
// failure, say) must not change what a supervisor sees, and nothing another thread
// prints after the decision may follow the deciding thread's last words.
#pragma once

namespace tessel {

/// Decides that the process ends with `status`, unless an end is decided already.
/// True when this call decided; false when this thread had decided before (its
/// status stands). A thread that comes after another thread's decision never
/// returns: it waits here until the process has ended. Any thread.
bool decide_exit(int status) noexcept;

/// True when another thread than the caller has decided the end: whatever the
/// caller would print now is left out.
bool exit_decided_elsewhere() noexcept;

/// Decides as decide_exit does, then flushes standard output and error and ends
/// the process with the decided status, running at_quick_exit handlers but neither
/// static destructors nor atexit handlers: the runtime's and roscpp's threads are
/// still running, and tearing down their static state under them crashes the
/// process instead of ending it. The ROS layer takes the node off the master from
/// an at_quick_exit handler instead of roscpp's own teardown. Called again on the
/// exiting thread (by a failing exit handler), it ends the process at once.
[[noreturn]] void exit_process(int status) noexcept;

}  // namespace tessel
