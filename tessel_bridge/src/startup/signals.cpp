/*
 * Turns SIGINT, SIGTERM, SIGHUP and in-process termination requests into a byte on a self-pipe. A
 * detached thread reads that byte and ends the process with kSignalExitStatus.
 * install_termination_handler must run first: it creates the pipe, publishes the write end in
 * g_signal_pipe_write, installs the handlers and then starts the reader thread.
 */
#include "startup/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "startup/exit.hpp"
#include "startup/fatal.hpp"

namespace tessel {
namespace {

int g_signal_pipe_write = -1;  // read by the async-signal handler only

extern "C" void on_termination_signal(int) {
  // write may change errno, and the interrupted code may be reading it, so errno is restored
  // before the handler returns.
  const int saved_errno = errno;
  const char byte = 1;
  (void)!::write(g_signal_pipe_write, &byte, 1);
  errno = saved_errno;
}

std::string os_error(const char* what) {
  return std::string("Os { code: ") + std::to_string(errno) + ", message: \"" + what + ": " + std::strerror(errno) +
         "\" }";
}

void wait_for_signal(int read_fd) {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n == 1) {
      exit_process(kSignalExitStatus);
    }
    if (n < 0 && errno == EINTR) continue;
    // Reached on end of file, or on any read error other than EINTR.
    fatal_failure("Critical system error while waiting for Ctrl-C");
  }
}

}  // namespace

void request_termination() noexcept {
  // Before installation there is no reader thread to do the exit, so the calling thread exits
  // itself.
  if (g_signal_pipe_write < 0) exit_process(kSignalExitStatus);
  on_termination_signal(0);
}

Result<Ok, std::string> install_termination_handler() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err{os_error("pipe2")};
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return Err{os_error("fcntl")};
  // The fd is set before sigaction runs below, so no installed handler ever writes to -1.
  g_signal_pipe_write = fds[1];

  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) return Err{os_error("sigaction")};
  }
  try {
    std::thread(wait_for_signal, fds[0]).detach();
  } catch (const std::exception& e) {
    return Err{std::string("ThreadSpawn(\"") + e.what() + "\")"};
  }
  return Ok{};
}

}  // namespace tessel
