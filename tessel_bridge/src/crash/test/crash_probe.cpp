// Test probe: installs the crash hook, then raises a fatal failure the way argv[1]
// asks. Before raising it prints "raise <file>:<line>" on standard output without
// flushing, so a test can check the explanation and that exit flushed stdout.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crash/hook.hpp"
#include "startup/exit.hpp"
#include "startup/fatal.hpp"
#include "startup/runtime.hpp"

namespace {

void announce(std::source_location where) { std::printf("raise %s:%u\n", where.file_name(), where.line()); }

[[noreturn]] void raise_text(std::string message, std::source_location where = std::source_location::current()) {
  announce(where);
  tessel::fatal_failure(std::move(message), where);
}

[[noreturn]] void park() {
  for (;;) ::pause();
}

void again_at_exit() { tessel::fatal_failure("raised again by an exit handler"); }

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "main";
  tessel::route_terminate_to_fatal();
  tessel::crash::install_crash_hook();

  if (mode == "main") raise_text("boom");
  if (mode == "no-text") {
    const auto where = std::source_location::current();
    announce(where);
    tessel::fatal_failure_without_text(where);
  }
  if (mode == "worker") {
    // A runtime worker fails while the main thread waits, as in the node.
    auto runtime = tessel::Runtime::build();
    if (!runtime) return 2;
    boost::asio::post(runtime.value()->workers(), [] { raise_text("boom"); });
    park();
  }
  if (mode == "many") {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&start, i] {
        start.arrive_and_wait();
        tessel::fatal_failure("boom from thread " + std::to_string(i));
      });
    }
    park();
  }
  if (mode == "exception") {
    std::thread([] { throw std::runtime_error("bad thing"); }).join();
  }
  if (mode == "fail-while-ending") {
    // An end decided first (255, as a signal's), then a failure in its exit handler.
    std::at_quick_exit([] { tessel::fatal_failure("raised while ending"); });
    std::printf("ending\n");
    tessel::exit_process(255);
  }
  if (mode == "exit-handler") {
    std::atexit(again_at_exit);
    raise_text("boom");
  }
  return 3;
}
