// How the node ends once it runs: every exit (signal, link lost, fatal failure)
// goes through here.
#pragma once

namespace tessel {

/// Flushes standard output and error and ends the process with `status`, running
/// at_quick_exit handlers but neither static destructors nor atexit handlers: the
/// runtime's and roscpp's threads are still running, and tearing down their static
/// state under them crashes the process instead of ending it. The ROS layer takes
/// the node off the master from an at_quick_exit handler instead of roscpp's own
/// teardown.
[[noreturn]] void exit_process(int status) noexcept;

}  // namespace tessel
